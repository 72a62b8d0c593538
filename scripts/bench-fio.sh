#!/bin/bash
# End-to-end read figures with fio: the host view of a mounted drive against
# the same image read as a file, through a loop device and through qemu-nbd
# (fio's libnbd engine), sequential 1 MiB and random 4 KiB reads at queue
# depth 1 and 16. Each target has an image of its own, filled alike and read
# once before anything is timed (fio keeps the page cache: --invalidate=0); every figure is the median of several fio
# runs. The view is measured twice: as it is (the host keeps what it read of
# a drive across opens, as it does for the file and the loop device) and
# with that cache dropped before each run: a sequential run is then one
# pass over the drive, timed from its first read (fio's own drop, at each
# pass around the file, is timed too and took a fifth of such a run), a
# random run reads no block twice. Prints a markdown table (MB/s,
# k IOPS) and the view's ratios; no pass or fail. A benchmark, not a test:
# CI does not run it.
#
#   scripts/bench-fio.sh [BUILD_DIR] [SIZE_MIB]     (default: build, 1024)
#   FIO_RUNTIME=seconds per run (3), FIO_ROUNDS=runs per figure (3)
#
# Needs root (loop device, FUSE), fio and qemu-nbd (qemu-utils); fio is
# installed here with apt-get when it is missing, as it serves only this.
set -euo pipefail

BUILD=$(realpath "${1:-build}")
SIZE_MIB=${2:-1024}
RUNTIME=${FIO_RUNTIME:-3}
ROUNDS=${FIO_ROUNDS:-3}
BIN="$BUILD/bin"

die() { echo "bench-fio: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || die "run as root (loop device and FUSE)"
[ -x "$BIN/tarnvale" ] && [ -x "$BIN/tarnvale-machine" ] || die "no build in $BUILD"
if ! command -v fio >/dev/null; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y fio >/dev/null || die "cannot install fio"
fi
fio --enghelp 2>/dev/null | grep -qw nbd || die "this fio has no nbd engine"
command -v qemu-nbd >/dev/null || die "qemu-nbd missing (qemu-utils)"
command -v sfdisk >/dev/null || die "sfdisk missing (fdisk)"

WORK=$(mktemp -d -t tarn-fio-XXXXXX)
chmod 700 "$WORK"
export TARNVALE_MACHINE="$WORK/machine"
export TARNVALE_CLIENT_QUIET=1
LOOP=""
NBD_PID=""
cleanup() {
    set +e
    "$BIN/tarnvale" M: >/dev/null 2>&1
    "$BIN/tarnvale-machine" stop >/dev/null 2>&1
    [ -n "$LOOP" ] && losetup -d "$LOOP"
    [ -n "$NBD_PID" ] && kill "$NBD_PID" && wait "$NBD_PID" 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT

# One partition from 1 MiB on; the drive shows that partition, the other
# targets read the image from its start: the same number of bytes each.
PART_MIB=$((SIZE_MIB - 2))
make_image() {
    dd if=/dev/urandom of="$1" bs=1M count="$SIZE_MIB" status=none
    printf 'label: dos\nstart=2048, size=%d, type=83\n' $((PART_MIB * 2048)) | sfdisk -q "$1"
}
for t in view file loop nbd; do make_image "$WORK/$t.img"; done
sync  # no write-back of the fill while anything is timed

"$BIN/tarnvale" M: "$WORK/view.img" >/dev/null || die "mount failed"
VIEW="$TARNVALE_MACHINE/drives/M"
for _ in $(seq 50); do [ -e "$VIEW" ] && break; sleep 0.1; done
[ -e "$VIEW" ] || die "no host view at $VIEW"
LOOP=$(losetup -f --show "$WORK/loop.img")
qemu-nbd -f raw -t -k "$WORK/nbd.sock" "$WORK/nbd.img" &
NBD_PID=$!
for _ in $(seq 50); do [ -S "$WORK/nbd.sock" ] && break; sleep 0.1; done

# fio's arguments for a target (its engine's notes go to standard error).
target_args() {
    case $1 in
        view) echo "--ioengine=io_uring --filename=$VIEW" ;;
        viewpath) echo "--ioengine=io_uring --filename=$VIEW --invalidate=1" ;;  # random; sequential: see run
        file) echo "--ioengine=io_uring --filename=$WORK/file.img" ;;
        loop) echo "--ioengine=io_uring --filename=$LOOP" ;;
        nbd) echo "--ioengine=nbd --uri=nbd+unix:///?socket=$WORK/nbd.sock" ;;
    esac
}

# What the host keeps of a file, dropped (as fio's --invalidate=1 does).
drop_cache() {
    python3 -c 'import os, sys; fd = os.open(sys.argv[1], os.O_RDONLY); os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)' "$1"
}

# One figure: the median over ROUNDS runs, MB/s or k IOPS.
run() {  # target rw bs depth
    local values=() timing target
    for _ in $(seq "$ROUNDS"); do
        timing="--time_based --runtime=$RUNTIME --ramp_time=1"
        target=$(target_args "$1")
        if [ "$1" = viewpath ] && [ "$2" = read ]; then
            drop_cache "$VIEW"
            timing="--io_size=${PART_MIB}M"
            target=$(target_args view)
        fi
        # shellcheck disable=SC2046,SC2086
        values+=("$(fio --name=b --readonly --invalidate=0 --rw="$2" --bs="$3" --iodepth="$4" --size="${PART_MIB}M" \
            $timing --output-format=json $target |
            python3 -c 'import json,sys; t=sys.stdin.read(); r=json.loads(t[t.index("{"):])["jobs"][0]["read"]; print(r["bw_bytes"]/1e6 if sys.argv[1]=="bw" else r["iops"]/1e3)' \
                "$5")")
    done
    printf '%s\n' "${values[@]}" | sort -g | awk '{v[NR]=$1} END {printf "%.1f", NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'
}

# Warm: every target read once whole.
for t in view file loop nbd; do
    # shellcheck disable=SC2046
    fio --name=warm --readonly --invalidate=0 --rw=read --bs=1M --size="${PART_MIB}M" $(target_args "$t") --output=/dev/null
done

# "viewpath": the host view again, with what the host keeps of it dropped
# before each run (fio's --invalidate=1), so that every read goes through
# the view's path; the other rows keep the page cache of their targets.
declare -A R
for t in view viewpath file loop nbd; do
    R[$t,sq1]=$(run "$t" read 1M 1 bw)
    R[$t,sq16]=$(run "$t" read 1M 16 bw)
    R[$t,rr1]=$(run "$t" randread 4k 1 iops)
    R[$t,rr16]=$(run "$t" randread 4k 16 iops)
done

echo "fio reads, ${PART_MIB} MiB, medians of $ROUNDS runs of ${RUNTIME} s, page cache warm"
echo
echo "| target | seq 1 MiB QD1 MB/s | seq 1 MiB QD16 MB/s | rand 4 KiB QD1 k IOPS | rand 4 KiB QD16 k IOPS |"
echo "|---|---:|---:|---:|---:|"
name() {
    case $1 in
        view) echo "host view" ;;
        viewpath) echo "host view, its cache dropped" ;;
        file) echo "image file" ;;
        loop) echo "loop device" ;;
        nbd) echo "qemu-nbd (libnbd)" ;;
    esac
}
for t in view viewpath file loop nbd; do
    echo "| $(name $t) | ${R[$t,sq1]} | ${R[$t,sq16]} | ${R[$t,rr1]} | ${R[$t,rr16]} |"
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}'; }
echo
for v in view viewpath; do
    echo "$(name $v)/file: seq QD1 $(ratio "${R[$v,sq1]}" "${R[file,sq1]}"), seq QD16 $(ratio "${R[$v,sq16]}" "${R[file,sq16]}");" \
         "/qemu-nbd random 4 KiB: QD1 $(ratio "${R[$v,rr1]}" "${R[nbd,rr1]}"), QD16 $(ratio "${R[$v,rr16]}" "${R[nbd,rr16]}")"
done
echo "aims: view/file seq >= 0.5 at QD1 and >= 0.8 at QD16; view/qemu-nbd random 4 KiB >= 2"
# How many of the view's requests reached the drive while others were in
# flight (the view says so in the machine's log when it stops).
"$BIN/tarnvale" M: >/dev/null 2>&1 || true
"$BIN/tarnvale-machine" stop >/dev/null 2>&1 || true
grep -ho 'host view: M: .*' "$TARNVALE_MACHINE/debug.log" 2>/dev/null | tail -1 || true
