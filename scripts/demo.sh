#!/bin/sh
# The main job for now: sets up, builds, and shows krvimg on a sample
# container: create, write some data, info, map, check, read back, convert.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
BUILD_DIR="$root/build" "$root/scripts/build.sh"
PATH="$root/build/bin:$PATH"
export PATH

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
cd "$work"

step() { printf '\n$ %s\n' "$*"; "$@"; }

step krvimg create sample.krv 1G
head -c 300000 /dev/urandom >payload
truncate -s 300032 payload              # whole sectors: 586 x 512 bytes
echo; echo "\$ krvimg write sample.krv 8M < payload   (one mount: a new generation, the writes, the map)"
krvimg write sample.krv 8M <payload
echo "hello from a second mount" | dd conv=sync bs=512 count=1 status=none >note
echo; echo "\$ krvimg write sample.krv 512M < note"
krvimg write sample.krv 512M <note
step krvimg info sample.krv
step krvimg map sample.krv
step krvimg check sample.krv
echo; echo "\$ krvimg read sample.krv 8M 300032 | cmp - payload"
krvimg read sample.krv 8M 300032 | cmp - payload && echo "read back: identical"
echo; echo "\$ krvimg read sample.krv 512M 512 | head -c 26"
krvimg read sample.krv 512M 512 | head -c 26; echo
step krvimg convert sample.krv sample.raw
step krvimg convert sample.raw again.krv
step krvimg check again.krv
echo
ls -ls sample.krv sample.raw again.krv
echo; echo "container file $(stat -c %s sample.krv) bytes for a $(stat -c %s sample.raw)-byte disk"
