#!/bin/sh
# The Wine suite: the real TarnDisk.sys (its Wine test build) and Win32
# programs under Wine in the configuration of 64-bit Windows: the 32-bit
# programs run under WOW64 and install the x64 driver.
#
#   raw image     two partitions attached at E: and F:, sectors written and
#                 read through "\\.\E:" and compared with the image file, the
#                 query shows the image name, eject detaches and unbinds
#   container     the same image as a KRVMDISK container: after the eject it
#                 has a new generation and its map, its virtual disk holds
#                 what was written through the drive, and it checks clean
#   unload        the service stops and the driver unloads
#
# Usage: wine_suite.sh WINDOWS_BUILD MACHINE_BIN
#   WINDOWS_BUILD  an i686 Windows build configured with TARNVALE_WINE_KERNEL
#   MACHINE_BIN    the machine build's bin folder (krvimg)
# Everything lives below WINDOWS_BUILD/wine-suite: its own Wine prefix and
# wineserver (kept alive with -p for the run, ended with -k at the end), and
# the C.UTF-8 locale. Figures go to standard output.
set -eu
build=$(cd "$1" && pwd)
machine_bin=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
dir=$build/wine-suite
rm -rf "$dir"
mkdir -p "$dir"

export WINEPREFIX="$dir/prefix"
export WINEARCH=win64
# No Mono or Gecko installer, no window, the driver's DbgPrint in the log.
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEDEBUG=-all,warn+debugstr
export LC_ALL=C.UTF-8
unset DISPLAY WAYLAND_DISPLAY
log=$dir/wine.log

failures=0
fail() {
  printf 'wine_suite: FAIL: %s\n' "$1" >&2
  failures=$((failures + 1))
}
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }

# Host path to the Windows name Wine gives it (drive Z: is the root).
winpath() { printf 'Z:%s' "$1" | tr '/' '\\'; }

probe="$build/bin/wine_probe.exe"
# Runs the probe; its output (stdout and stderr) goes to $dir/out. The
# wineserver's own processes inherit nothing of it: a pipe here would be
# held open by them for ever.
run() {
  wine "$probe" "$@" > "$dir/out.crlf" 2>&1
  status=$?
  tr -d '\r' < "$dir/out.crlf" > "$dir/out"
  return $status
}
expect() {
  what=$1
  shift
  if run "$@"; then
    return 0
  fi
  fail "$what: $(tr '\n' ' ' < "$dir/out")"
}

finish() {
  wineserver -k 2>/dev/null || true
}
trap finish EXIT

start=$(now)
# The prefix is made by a server of its own, which ends once Wine has
# finished setting it up (a service started before then times out); the run
# then has a persistent one.
wine wineboot -i > "$dir/boot.log" 2>&1
wineserver -w
wineserver -p
# The first program of the run starts Wine's service manager, whose driver
# hosts inherit its standard error: the log of the driver's DbgPrint.
wine cmd /c ver > "$log" 2>&1
echo "wine_suite: prefix made in $(elapsed "$start") s"

# The install: the driver file where the front-end writes it; the service is
# created by the 32-bit probe, as by the front-end under WOW64.
drivers="$WINEPREFIX/drive_c/windows/system32/drivers"
cp "$build/x64/bin/TarnDisk-x64.sys" "$drivers/TarnDisk.Sys"
phase=$(now)
expect "install" install 'C:\windows\System32\drivers\TarnDisk.Sys' 4
grep -q "KRV TarnDisk DriverEntry" "$log" || fail "DriverEntry printed nothing"

# A disk of 16 MiB with two partitions, made by sfdisk.
image=$dir/disk.img
truncate -s 16M "$image"
printf '2048,8192,83\n12288,16384,83\n' | sfdisk --quiet "$image"
p1=$((2048 * 512)); p1len=$((8192 * 512))
p2=$((12288 * 512)); p2len=$((16384 * 512))
sfdisk --dump "$image" | grep -q "start= *12288, size= *16384" || fail "sfdisk made another table"

# ---- raw image --------------------------------------------------------------
wimage=$(winpath "$image")
expect "attach E:" attach E 0 "$wimage" "$p1" "$p1len"
expect "attach F:" attach F 1 "$wimage" "$p2" "$p2len"
expect "query E:" query E && grep -qxF "\\??\\$wimage" "$dir/out" || fail "query E: shows $(cat "$dir/out")"
expect "write E:" write E 3 5 1
expect "write F:" write F 0 4 2
expect "write F: at the end" write F $((16384 - 8)) 8 3
expect "compare E:" compare E "$wimage" "$p1" 0 16
expect "compare F:" compare F "$wimage" "$p2" 0 8
expect "compare F: at the end" compare F "$wimage" "$p2" $((16384 - 8)) 8
# What landed in the image file, read by the host: sector 3 of partition 1
# starts with its own sector number (the pattern's first 8 bytes).
first=$(od -An -tu8 -j $((p1 + 3 * 512)) -N8 "$image" | tr -d ' ')
[ "$first" = "3" ] || fail "the image holds $first at partition 1 sector 3"
# Nothing beyond the partition: the sector after partition 1 is still zero.
[ "$(od -v -An -tx1 -j $((p1 + p1len)) -N512 "$image" | tr -d ' \n' | tr -d 0)" = "" ] ||
  fail "a write reached past partition 1"
if run write E 8192 1 9; then fail "a write past the end of E: succeeded"; fi
expect "eject E:" eject E
expect "eject F:" eject F
if run query E; then fail "E: still answers after the eject"; fi
grep -q "TarnDiskCloseFile STATUS_SUCCESS" "$log" || fail "the detach printed nothing"
echo "wine_suite: raw image: 2 partitions attached, written, compared and ejected in $(elapsed "$phase") s"

# ---- container --------------------------------------------------------------
phase=$(now)
container=$dir/disk.krv
"$machine_bin/krvimg" convert --to krv "$image" "$container" > /dev/null
tag_before=$("$machine_bin/krvimg" info "$container" --json | sed -n 's/.*"ModifyTag": *\([0-9]*\).*/\1/p')
wcontainer=$(winpath "$container")
expect "attach container at E:" attach E 0 "$wcontainer" "$p2" "$p2len"
# The attach message ends in the container object's address; a raw image
# prints a null one.
grep "ZwCreateFile=0: .*disk.krv" "$log" | grep -qv " 0000000000000000\$" ||
  fail "the container was taken for a raw image"
expect "query container" query E && grep -qxF "\\??\\$wcontainer" "$dir/out" || fail "query shows $(cat "$dir/out")"
expect "write container" write E 100 40 4
expect "dump container" dump E 1048576 "$(winpath "$dir/through-drive.bin")"
expect "eject container" eject E
"$machine_bin/krvimg" read "$container" "$p2" 1048576 > "$dir/in-container.bin"
cmp -s "$dir/through-drive.bin" "$dir/in-container.bin" || fail "the container's disk differs from what the drive showed"
# The written sectors carry their own numbers (partition-relative) at their start.
sector100=$(od -An -tu8 -j $((100 * 512)) -N8 "$dir/in-container.bin" | tr -d ' ')
[ "$sector100" = "100" ] || fail "the container holds $sector100 at sector 100 of partition 2"
tag_after=$("$machine_bin/krvimg" info "$container" --json | sed -n 's/.*"ModifyTag": *\([0-9]*\).*/\1/p')
[ -n "$tag_before" ] && [ -n "$tag_after" ] && [ "$tag_after" -gt "$tag_before" ] ||
  fail "the container's generation went from '$tag_before' to '$tag_after'"
"$machine_bin/krvimg" map "$container" > "$dir/map.txt" || fail "krvimg map failed"
grep -q " $tag_after\$" "$dir/map.txt" || fail "the map has no run of generation $tag_after: $(tr '\n' ';' < "$dir/map.txt")"
"$machine_bin/krvimg" check "$container" > "$dir/check.txt" 2>&1 || fail "krvimg check: $(cat "$dir/check.txt")"
echo "wine_suite: container: attached, written, ejected and checked in $(elapsed "$phase") s (generation $tag_before -> $tag_after)"

# ---- unload -----------------------------------------------------------------
expect "stop" stop
grep -q "KRV TarnDisk: Unload OK" "$log" || fail "the driver did not unload"

echo "wine_suite: $(elapsed "$start") s in all"
if [ "$failures" -ne 0 ]; then
  echo "wine_suite: $failures failures (log: $log)" >&2
  exit 1
fi
echo "wine_suite: all passed"
