#!/bin/sh
# The main job on a fresh machine: sets up and builds when needed, then
# makes a sample disk image with a FAT partition holding HELLO.TXT, mounts
# it with the front-end from the command line, reads the file back from the
# mounted drive, and ejects the drive. Runs on a machine root of its own
# that is removed at the end.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
bin="$root/build/bin"
if [ ! -x "$bin/tarnvale" ] || [ ! -x "$bin/tarnvale-machine" ]; then
  "$root/scripts/setup.sh"
  BUILD_DIR="$root/build" "$root/scripts/build.sh"
fi
PATH="$PATH:/sbin:/usr/sbin"

work=$(mktemp -d)
export TARNVALE_MACHINE="$work/machine"
cleanup() {
  "$bin/tarnvale-machine" stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

echo "== a sample image: one FAT partition at sector 2048 with HELLO.TXT"
image="$work/sample.img"
truncate -s 64M "$image"
printf 'label: dos\nstart=2048, size=100000, type=c\n' | sfdisk --no-reread --no-tell-kernel -q "$image"
part="$work/part.img"
truncate -s $((100000 * 512)) "$part"
mkfs.vfat -n TARNVALE "$part" >/dev/null
echo "Hello from a Tarnvale drive." > "$work/hello.txt"
MTOOLS_SKIP_CHECK=1 mcopy -i "$part" "$work/hello.txt" ::HELLO.TXT
dd if="$part" of="$image" bs=512 seek=2048 conv=notrunc,sparse status=none
rm -f "$part"

echo "== mount it from E: on:  tarnvale E: $image"
"$bin/tarnvale" E: "$image"
"$bin/tarnvale-machine" drives | grep -E '^E:' || true

echo "== read HELLO.TXT from drive E:"
"$bin/tarnvale-machine" read E: 0 $((100000 * 512)) > "$work/e.bin"
MTOOLS_SKIP_CHECK=1 mtype -i "$work/e.bin" ::HELLO.TXT

echo "== eject it:  tarnvale E:"
"$bin/tarnvale" E:
"$bin/tarnvale-machine" drives | grep -E '^E:' || echo "E: is free again"
