#!/bin/sh
# Builds the Debian package from a build folder (default: build), installs it
# as a user would (dpkg -i, then apt-get -f install for its dependencies),
# uses the installed programs from /usr/bin (versions, help, a mount and an
# eject on a machine root of its own, the drive's file read back with
# mtools) and removes the package again. Needs root; elsewhere it says so
# and does nothing.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
# Absolute: cpack runs from inside it.
build=$(cd "${1:-$root/build}" && pwd)
if [ "$(id -u)" -ne 0 ]; then
  echo "test-package: needs root to install the package; skipped"
  exit 0
fi

(cd "$build" && cpack -G DEB -B "$build/package" >/dev/null)
deb=$(ls "$build"/package/tarnvale_*.deb)
echo "package: $(basename "$deb")"
dpkg-deb -f "$deb" Depends

work=$(mktemp -d)
cleanup() {
  TARNVALE_MACHINE=$work/machine /usr/bin/tarnvale-machine stop >/dev/null 2>&1 || true
  dpkg -r tarnvale >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
dpkg -i "$deb" >/dev/null 2>&1 || DEBIAN_FRONTEND=noninteractive apt-get -f install -y -qq >/dev/null
dpkg -s tarnvale | grep -q '^Status: install ok installed'

fail() { echo "test-package: $*" >&2; exit 1; }
for f in /usr/share/man/man1/tarnvale.1.gz /usr/share/man/man1/tarnvale-machine.1.gz \
         /usr/share/man/man1/krvimg.1.gz /usr/share/bash-completion/completions/tarnvale \
         /usr/share/applications/tarnvale.desktop /usr/share/icons/hicolor/scalable/apps/tarnvale.svg; do
  [ -s "$f" ] || fail "$f is not installed"
done
bash -n /usr/share/bash-completion/completions/tarnvale || fail "the completion is no bash"
zcat /usr/share/man/man1/tarnvale.1.gz | grep -q '^\.TH "tarnvale" "1"' || fail "tarnvale(1) is no man page"

/usr/bin/tarnvale --version | grep -q '^tarnvale ' || fail "tarnvale --version"
/usr/bin/tarnvale --help | grep -q '^Usage: tarnvale' || fail "tarnvale --help"
/usr/bin/krvimg --version | grep -q '^krvimg ' || fail "krvimg --version"
/usr/bin/tarnvale-machine --help | grep -q '^usage: tarnvale-machine' || fail "tarnvale-machine --help"

# One FAT partition holding a file, mounted and ejected from /usr/bin.
export TARNVALE_MACHINE="$work/machine"
cd "$work"
truncate -s 16M disk.img
printf 'label: dos\nstart=2048, size=16384, type=c\n' | sfdisk -q disk.img
truncate -s $((16384 * 512)) part.img
/sbin/mkfs.vfat part.img >/dev/null
echo "from the installed package" > hello.txt
MTOOLS_SKIP_CHECK=1 mcopy -i part.img hello.txt ::HELLO.TXT
dd if=part.img of=disk.img bs=512 seek=2048 conv=notrunc status=none
line=$(/usr/bin/tarnvale E: disk.img) || fail "the mount exited $?"
[ "$line" = "$(printf 'E:\t1\t%s/disk.img' "$work")" ] || fail "the mount printed '$line'"
/usr/bin/tarnvale-machine read E: 0 $((16384 * 512)) > e.bin
[ "$(MTOOLS_SKIP_CHECK=1 mtype -i e.bin ::HELLO.TXT)" = "from the installed package" ] || fail "the drive's file"
/usr/bin/tarnvale E: || fail "the eject exited $?"
/usr/bin/tarnvale-machine drives | grep -q '^E:' && fail "E: is still there after the eject"
/usr/bin/tarnvale-machine stop >/dev/null
cd /
dpkg -r tarnvale >/dev/null
[ ! -e /usr/bin/tarnvale ] || fail "the package was not removed"
echo "test-package: installed, used and removed"
