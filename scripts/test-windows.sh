#!/bin/sh
# The Windows binaries: cross-builds them with mingw-w64 (warnings as
# errors), checks them with objdump, and runs the Wine suite.
#   build-windows       the shipped binaries (i686, with the x64 driver in x64/)
#   build-windows-wine  the same with the Wine test driver, run by the suite
# The suite reads containers with krvimg of the machine build (build/bin,
# or MACHINE_BIN), the window takes the machine build's banner. Extra
# arguments go to both configure steps.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
shipped=${WINDOWS_BUILD_DIR:-$root/build-windows}
wine_build=${WINE_BUILD_DIR:-$root/build-windows-wine}
machine_bin=${MACHINE_BIN:-$root/build/bin}
toolchain=$root/cmake/toolchains/i686-w64-mingw32.cmake
# The window's banner as the machine build drew it (Qt draws it; the Windows
# build has no Qt).
banner=$root/build/loader/banner_bitmap.cpp
if [ -f "$banner" ]; then set -- "-DTARNVALE_BANNER_SOURCE=$banner" "$@"; fi

cmake -S "$root" -B "$shipped" -G Ninja -DTARNVALE_WERROR=ON -DCMAKE_TOOLCHAIN_FILE="$toolchain" "$@"
cmake --build "$shipped" -j "$jobs"
cmake -S "$root" -B "$wine_build" -G Ninja -DTARNVALE_WERROR=ON -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DTARNVALE_WINE_KERNEL=ON "$@"
cmake --build "$wine_build" -j "$jobs"

"$root/tests/windows/check_binaries.sh" "$shipped" "$wine_build"
"$root/tests/windows/wine_suite.sh" "$wine_build" "$machine_bin" "$shipped"
