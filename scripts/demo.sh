#!/bin/sh
# The main job on a fresh machine: sets up and builds when needed, then
# makes a sample disk image with a FAT partition holding HELLO.TXT, mounts
# it with the front-end from the command line, reads the file back from the
# mounted drive and ejects it; then does the same with the image converted
# to a KRVMDISK container, whose header shows the mount's new generation.
# Runs on a machine root of its own that is removed at the end.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
bin="$build/bin"
if [ ! -x "$bin/tarnvale" ] || [ ! -x "$bin/tarnvale-machine" ] || [ ! -x "$bin/krvimg" ]; then
  "$root/scripts/setup.sh"
  BUILD_DIR="$build" "$root/scripts/build.sh"
fi
PATH="$PATH:/sbin:/usr/sbin"
export MTOOLS_SKIP_CHECK=1

work=$(mktemp -d)
export TARNVALE_MACHINE="$work/machine"
cleanup() {
  "$bin/tarnvale-machine" stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
cd "$work"

step() { printf '\n$ %s\n' "$*"; "$@"; }

echo "== a sample image: one FAT partition at sector 2048 holding HELLO.TXT"
truncate -s 64M sample.img
printf 'label: dos\nstart=2048, size=100000, type=c\n' | sfdisk --no-reread --no-tell-kernel -q sample.img
truncate -s $((100000 * 512)) part.img
mkfs.vfat -n TARNVALE part.img >/dev/null
echo "Hello from a Tarnvale drive." > hello.txt
mcopy -i part.img hello.txt ::HELLO.TXT
dd if=part.img of=sample.img bs=512 seek=2048 conv=notrunc,sparse status=none
rm -f part.img

show_drive() {
  "$bin/tarnvale-machine" drives | grep -E "^$1:" || echo "$1: (free)"
}

for image in "$work/sample.img" "$work/sample.krv"; do
  if [ "${image##*.}" = krv ]; then
    echo; echo "== the same disk as a KRVMDISK container"
    step "$bin/krvimg" convert sample.img sample.krv
  fi
  echo; echo "== mount it from E: on"
  step "$bin/tarnvale" E: "$image"
  show_drive E
  echo; echo "== read HELLO.TXT from drive E:"
  "$bin/tarnvale-machine" read E: 0 $((100000 * 512)) > e.bin
  step mtype -i e.bin ::HELLO.TXT
  echo; echo "== eject it"
  step "$bin/tarnvale" E:
  show_drive E
done
echo; echo "== the container's header after its mount"
"$bin/krvimg" info sample.krv | grep -E '^(ModifyTag|MapHead|AllocatedBlocks):'
