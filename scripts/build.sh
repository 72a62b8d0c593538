#!/bin/sh
# Configures and builds into DIR (default build) with warnings as errors.
# Extra arguments go to cmake's configure step; BUILD_TARGET names the one
# target to build (default: everything).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${BUILD_DIR:-$root/build}
cmake -S "$root" -B "$dir" -G Ninja -DTARNVALE_WERROR=ON "$@"
cmake --build "$dir" -j "$(nproc)" ${BUILD_TARGET:+--target "$BUILD_TARGET"}
