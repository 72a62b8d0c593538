#!/bin/sh
# Runs every fuzz_* binary in DIR for FUZZ_SECONDS (default 30) seconds each,
# starting from its seed corpus under fuzz/<area>/corpus/<name> when there is one.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$root/build-fuzz/bin}
secs=${FUZZ_SECONDS:-30}
# The targets are built with UndefinedBehaviorSanitizer in its recovering
# mode, which prints a finding and goes on; stop at the first one instead, so
# that a finding fails the run rather than scrolling past.
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
found=0
for f in "$bin"/fuzz_*; do
  [ -x "$f" ] || continue
  found=1
  name=$(basename "$f")
  work=$(mktemp -d "$bin/../fuzz-work.XXXXXX")
  seeds=$(find "$root/fuzz" -type d -path "*/corpus/$name" 2>/dev/null | head -n 1)
  echo "fuzz: $name for ${secs}s"
  if [ -n "$seeds" ]; then
    "$f" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$work" "$seeds"
  else
    "$f" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$work"
  fi
  rm -rf "$work"
done
[ "$found" = 1 ] || echo "fuzz: no targets in $bin"
