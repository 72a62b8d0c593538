#!/bin/sh
# The Wine suite: the real tarnvale.exe and TarnDisk.sys (its Wine test
# build) under Wine in the configuration of 64-bit Windows: the 32-bit
# front-end runs under WOW64 and installs the x64 driver from its resources;
# a small Win32 test program (wine_probe.exe) moves sectors and asks the
# driver what is attached.
#
#   raw image     tarnvale mounts its two partitions at E: and F:; sectors
#                 written and read through "\\.\E:" compare with the image
#                 file, the query shows the image name, tarnvale ejects
#   container     the same image as a KRVMDISK container, both partitions
#                 mounted by tarnvale: after the eject it
#                 has a new generation and its map, its virtual disk holds
#                 what was written through the drive, and it checks clean
#   unload        the service stops and the driver unloads
#   window        in a new wineserver session with an Xvfb screen and a zh_CN
#                 locale: the main window's caption, client size 499x360 and
#                 letter list, and 加载 with a file chosen in the real file
#                 dialog mounts it; a picture of the window (window.png)
#
#   32-bit        a 32-bit prefix of its own, the configuration of 32-bit
#                 Windows: tarnvale installs the x86 driver (no WOW64, no
#                 redirection), mounts both partitions, a write through E:
#                 compares, eject, unload
#   crash         with SHIPPED_BUILD: the shipped x64 driver calls Wine's
#                 stubbed SeCreateClientSecurity at the first attach, which
#                 ends the driver host; after wineserver -k a new session
#                 starts the Wine test driver again
#
# Usage: wine_suite.sh WINDOWS_BUILD MACHINE_BIN [SHIPPED_BUILD]
#   WINDOWS_BUILD  an i686 Windows build configured with TARNVALE_WINE_KERNEL
#   MACHINE_BIN    the machine build's bin folder (krvimg)
#   SHIPPED_BUILD  the Windows build of the shipped drivers
# Everything lives below WINDOWS_BUILD/wine-suite: its own Wine prefix and
# wineserver (kept alive with -p for the run, ended with -k at the end), and
# the C.UTF-8 locale (zh_CN.UTF-8 for the window). Figures go to standard
# output.
set -eu
build=$(cd "$1" && pwd)
machine_bin=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
dir=$build/wine-suite
# A server left from an earlier run of this prefix would outlive its folder.
WINEPREFIX="$dir/prefix" wineserver -k 2>/dev/null || true
WINEPREFIX="$dir/prefix32" wineserver -k 2>/dev/null || true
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
# Every run is bounded: a program that waits for ever (a message box on a
# screen, say) fails the case instead of the suite.
run() {
  timeout 120 wine "$probe" "$@" > "$dir/out.crlf" 2>&1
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

xvfb_pid=
finish() {
  wineserver -k 2>/dev/null || true
  WINEPREFIX="$dir/prefix" wineserver -k 2>/dev/null || true
  WINEPREFIX="$dir/prefix32" wineserver -k 2>/dev/null || true
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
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

# Events, waits and overlapped file I/O: the checks the stand-in's tests
# run too, here against Wine's kernel32.
expect "overlapped I/O" overlapped "$(winpath "$dir/overlapped.bin")"

# A disk of 16 MiB with two partitions, made by sfdisk.
image=$dir/disk.img
truncate -s 16M "$image"
printf '2048,8192,83\n12288,16384,83\n' | sfdisk --quiet "$image"
p1=$((2048 * 512))
p2=$((12288 * 512))
sfdisk --dump "$image" | grep -q "start= *12288, size= *16384" || fail "sfdisk made another table"
wimage=$(winpath "$image")

tarnvale="$build/bin/tarnvale.exe"
# Runs the front-end as a user would; its lines go to $dir/out.
front() {
  timeout 120 wine "$tarnvale" "$@" > "$dir/out.crlf" 2>&1
  status=$?
  tr -d '\r' < "$dir/out.crlf" > "$dir/out"
  return $status
}

# ---- raw image --------------------------------------------------------------
# The 32-bit front-end under WOW64 installs the x64 driver from its own
# resources into the native System32\drivers, registers and starts the
# service, and mounts the partitions one by one from E: on.
phase=$(now)
front E: "$wimage" || fail "tarnvale E: image exited $status: $(tr '\n' ' ' < "$dir/out")"
printf 'E:\t1\t%s\nF:\t2\t%s\n' "$wimage" "$wimage" | cmp -s - "$dir/out" ||
  fail "the mount printed: $(tr '\n' ';' < "$dir/out")"
drivers="$WINEPREFIX/drive_c/windows/system32/drivers"
cmp -s "$build/x64/bin/TarnDisk-x64.sys" "$drivers/TarnDisk.Sys" || fail "System32\\drivers holds no x64 driver"
[ ! -e "$WINEPREFIX/drive_c/windows/syswow64/drivers/TarnDisk.Sys" ] || fail "the driver landed in SysWOW64"
grep -q "KRV TarnDisk DriverEntry" "$log" || fail "DriverEntry printed nothing"
expect "query E:" query E && grep -qxF "\\??\\$wimage" "$dir/out" || fail "query E: shows $(cat "$dir/out")"
expect "query F:" query F && grep -qxF "\\??\\$wimage" "$dir/out" || fail "query F: shows $(cat "$dir/out")"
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
[ "$(od -v -An -tx1 -j $((p1 + 8192 * 512)) -N512 "$image" | tr -d ' \n' | tr -d 0)" = "" ] ||
  fail "a write reached past partition 1"
if run write E 8192 1 9; then fail "a write past the end of E: succeeded"; fi
front E: F: || fail "tarnvale E: F: exited $status: $(tr '\n' ' ' < "$dir/out")"
if run query E; then fail "E: still answers after the eject"; fi
if run query F; then fail "F: still answers after the eject"; fi
grep -q "TarnDiskCloseFile STATUS_SUCCESS" "$log" || fail "the detach printed nothing"
echo "wine_suite: raw image: installed, 2 partitions mounted, written, compared and ejected in $(elapsed "$phase") s"

# ---- container --------------------------------------------------------------
phase=$(now)
container=$dir/disk.krv
"$machine_bin/krvimg" convert --to krv "$image" "$container" > /dev/null
tag() { "$machine_bin/krvimg" info "$container" --json | sed -n 's/.*"ModifyTag": *\([0-9]*\).*/\1/p'; }
tag_before=$(tag)
wcontainer=$(winpath "$container")
front E: "$wcontainer" || fail "tarnvale E: container exited $status: $(tr '\n' ' ' < "$dir/out")"
printf 'E:\t1\t%s\nF:\t2\t%s\n' "$wcontainer" "$wcontainer" | cmp -s - "$dir/out" ||
  fail "the container's mount printed: $(tr '\n' ';' < "$dir/out")"
# The attach message ends in the container object's address; a raw image
# prints a null one.
grep "ZwCreateFile=0: .*disk.krv" "$log" | grep -qv " 0000000000000000\$" ||
  fail "the container was taken for a raw image"
expect "query container" query F && grep -qxF "\\??\\$wcontainer" "$dir/out" || fail "query shows $(cat "$dir/out")"
expect "write container" write F 100 40 4
expect "dump container" dump F 1048576 "$(winpath "$dir/through-drive.bin")"
front E: F: || fail "the container's eject exited $status: $(tr '\n' ' ' < "$dir/out")"
"$machine_bin/krvimg" read "$container" "$p2" 1048576 > "$dir/in-container.bin"
cmp -s "$dir/through-drive.bin" "$dir/in-container.bin" || fail "the container's disk differs from what the drive showed"
# The written sectors carry their own numbers (partition-relative) at their start.
sector100=$(od -An -tu8 -j $((100 * 512)) -N8 "$dir/in-container.bin" | tr -d ' ')
[ "$sector100" = "100" ] || fail "the container holds $sector100 at sector 100 of partition 2"
tag_after=$(tag)
[ -n "$tag_before" ] && [ -n "$tag_after" ] && [ "$tag_after" -gt "$tag_before" ] ||
  fail "the container's generation went from '$tag_before' to '$tag_after'"
"$machine_bin/krvimg" map "$container" > "$dir/map.txt" || fail "krvimg map failed"
grep -q " $tag_after\$" "$dir/map.txt" || fail "the map has no run of generation $tag_after: $(tr '\n' ';' < "$dir/map.txt")"
"$machine_bin/krvimg" check "$container" > "$dir/check.txt" 2>&1 || fail "krvimg check: $(cat "$dir/check.txt")"
echo "wine_suite: container: 2 partitions mounted, written, ejected and checked in $(elapsed "$phase") s (generation $tag_before -> $tag_after)"

# ---- unload -----------------------------------------------------------------
expect "stop" stop
grep -q "KRV TarnDisk: Unload OK" "$log" || fail "the driver did not unload"

# ---- window -----------------------------------------------------------------
# The main window in a zh_CN locale (localedef into the suite's folder) on an
# Xvfb screen of its own: a new wineserver session, started with that
# display, so that Wine's desktop process has it too.
phase=$(now)
wineserver -k
mkdir -p "$dir/locale" "$dir/window"
localedef -i zh_CN -f UTF-8 "$dir/locale/zh_CN.UTF-8" > "$dir/localedef.log" 2>&1 ||
  [ -f "$dir/locale/zh_CN.UTF-8/LC_CTYPE" ] || fail "localedef: $(cat "$dir/localedef.log")"
# Xvfb picks a free display and names it on descriptor 3.
Xvfb -displayfd 3 -screen 0 800x600x24 -fbdir "$dir" -nolisten tcp 3> "$dir/display" 2> "$dir/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 1 200); do
  [ -s "$dir/display" ] && break
  sleep 0.05
done
export DISPLAY=":$(head -n 1 "$dir/display")"
export LOCPATH="$dir/locale" LC_ALL=zh_CN.UTF-8
wineserver -p
wine cmd /c ver > "$dir/window-wine.log" 2>&1
(cd "$dir/window" && exec wine "$tarnvale" > "$dir/window.log" 2>&1) &
expect "the main window" window
caption=$(sed -n 's/^caption //p' "$dir/out")
[ "$caption" = "Tarnvale 镜像文件加载本地工具(1.2.2013.1015)" ] || fail "the window's caption is '$caption'"
grep -qx "client 499x360" "$dir/out" || fail "the window's client area: $(grep '^client' "$dir/out")"
# Every letter that is not a local drive of Wine's (C: and Z:) is a row, its
# caption the letter, a colon and five ideographic spaces.
rows=$(grep -c "^row [D-Y]:　　　　　	\$" "$dir/out" || true)
[ "$rows" -eq 22 ] || fail "the list has $rows free-letter rows D: to Y:: $(grep '^row' "$dir/out" | tr '\n' ';')"
# 加载 with the image chosen in the file dialog mounts its two partitions
# from the first row's letter on.
expect "加载" load "$wimage"
expect "query D:" query D && grep -qxF "\\??\\$wimage" "$dir/out" || fail "after 加载 D: shows $(cat "$dir/out")"
expect "query E:" query E && grep -qxF "\\??\\$wimage" "$dir/out" || fail "after 加载 E: shows $(cat "$dir/out")"
# The picture of the window, cut from Xvfb's screen.
if command -v xdotool > /dev/null && command -v python3 > /dev/null; then
  window=$(xdotool search --name "^Tarnvale " | head -n 1)
  eval "$(xdotool getwindowgeometry --shell "$window")"
  python3 "$here/xwd_to_png.py" "$dir/Xvfb_screen0" "$dir/window.png" "$X" "$Y" "$WIDTH" "$HEIGHT" ||
    fail "no picture of the window"
fi
# The command forms run without the screen: a message box then fails at once
# instead of waiting for a click.
DISPLAY= front D: E: || fail "tarnvale D: E: after 加载 exited $status: $(tr '\n' ' ' < "$dir/out")"
echo "wine_suite: window: caption, 499x360, 22 letters, 加载 mounted 2 partitions in $(elapsed "$phase") s ($dir/window.png)"

# ---- 32-bit Windows -----------------------------------------------------------
phase=$(now)
wineserver -k
kill "$xvfb_pid" 2>/dev/null || true
xvfb_pid=
unset DISPLAY LOCPATH
export LC_ALL=C.UTF-8
wide_prefix=$WINEPREFIX
export WINEPREFIX="$dir/prefix32" WINEARCH=win32
wine wineboot -i > "$dir/boot32.log" 2>&1
wineserver -w
wineserver -p
wine cmd /c ver > "$dir/wine32.log" 2>&1
front E: "$wimage" || fail "32-bit: tarnvale E: image exited $status: $(tr '\n' ' ' < "$dir/out")"
printf 'E:\t1\t%s\nF:\t2\t%s\n' "$wimage" "$wimage" | cmp -s - "$dir/out" ||
  fail "32-bit: the mount printed: $(tr '\n' ';' < "$dir/out")"
cmp -s "$build/bin/TarnDisk-x86.sys" "$WINEPREFIX/drive_c/windows/system32/drivers/TarnDisk.Sys" ||
  fail "32-bit: System32\\drivers holds no x86 driver"
expect "32-bit: write E:" write E 20 8 5
expect "32-bit: compare E:" compare E "$wimage" "$p1" 16 16
expect "32-bit: query F:" query F && grep -qxF "\\??\\$wimage" "$dir/out" || fail "32-bit: query F: shows $(cat "$dir/out")"
front E: F: || fail "32-bit: tarnvale E: F: exited $status"
expect "32-bit: stop" stop
grep -q "KRV TarnDisk: Unload OK" "$dir/wine32.log" || fail "32-bit: the driver did not unload"
wineserver -k
export WINEPREFIX="$wide_prefix" WINEARCH=win64
echo "wine_suite: 32-bit: prefix, x86 driver installed, 2 partitions mounted, written, compared and ejected in $(elapsed "$phase") s"

# ---- crash ------------------------------------------------------------------
if [ -n "${3:-}" ]; then
  phase=$(now)
  shipped=$(cd "$3" && pwd)
  wineserver -p
  wine cmd /c ver > "$log" 2>&1
  cp "$shipped/x64/bin/TarnDisk-x64.sys" "$drivers/TarnDisk.Sys"
  expect "install of the shipped driver" install 'C:\windows\System32\drivers\TarnDisk.Sys' 4
  if run attach E 0 "$wimage" "$p1" $((8192 * 512)); then fail "the shipped driver attached under Wine"; fi
  grep -q "unimplemented function ntoskrnl.exe.SeCreateClientSecurity" "$log" ||
    fail "the shipped driver's attach did not reach Wine's stub"
  # The crashed driver host holds the service; only a new session frees it.
  wineserver -k
  wineserver -p
  wine cmd /c ver > "$log" 2>&1
  cp "$build/x64/bin/TarnDisk-x64.sys" "$drivers/TarnDisk.Sys"
  front E: "$wimage" || fail "tarnvale E: image after the crash exited $status: $(tr '\n' ' ' < "$dir/out")"
  front E: F: || fail "tarnvale E: F: after the crash exited $status"
  expect "stop after the crash" stop
  echo "wine_suite: crash: the shipped driver ends Wine's driver host at the first attach; a new session mounts again ($(elapsed "$phase") s)"
fi

echo "wine_suite: $(elapsed "$start") s in all"
if [ "$failures" -ne 0 ]; then
  echo "wine_suite: $failures failures (log: $log)" >&2
  exit 1
fi
echo "wine_suite: all passed"
