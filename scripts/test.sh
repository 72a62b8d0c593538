#!/bin/sh
# Sets up, builds and runs every test: the normal build, its Debian package
# (installed and used), the Windows build
# with its Wine suite, the ASan/UBSan build, the ThreadSanitizer build, and a
# short bounded run of each fuzz target.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
"$root/scripts/setup.sh"

echo "== normal build"
BUILD_DIR="$root/build" "$root/scripts/build.sh"
ctest --test-dir "$root/build" --output-on-failure -j "$jobs" --timeout 600

echo "== the Debian package: built, installed, used and removed"
"$root/scripts/test-package.sh" "$root/build"

echo "== Windows binaries and the Wine suite"
"$root/scripts/test-windows.sh"

echo "== ASan/UBSan build"
BUILD_DIR="$root/build-asan" "$root/scripts/build.sh" -DTARNVALE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LSAN_OPTIONS=suppressions="$root/scripts/lsan.supp" \
  ctest --test-dir "$root/build-asan" --output-on-failure -j "$jobs" --timeout 900

# Without the window: ThreadSanitizer needs every library's locking built
# with it, Qt's is not, and the threads that matter are the kernel's, the
# machine's, the client's and the host view's. A report ends its process:
# the test fails (a machine's report lands in its stderr.log, which
# TestMachine checks). setarch -R: this toolchain's ThreadSanitizer cannot
# place its shadow memory under the wider address randomisation of newer
# kernels.
echo "== ThreadSanitizer build (no window) + ctest"
BUILD_DIR="$root/build-tsan" "$root/scripts/build.sh" -DTARNVALE_SANITIZE_THREAD=ON -DTARNVALE_GUI=OFF
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  setarch -R ctest --test-dir "$root/build-tsan" --output-on-failure -j "$jobs" --timeout 900

# Only the fuzz targets and what they need (the tree's other targets are
# built and tested by the stages above).
echo "== fuzzers"
BUILD_DIR="$root/build-fuzz" BUILD_TARGET=fuzzers CC=clang CXX=clang++ "$root/scripts/build.sh" \
  -DTARNVALE_FUZZ=ON -DTARNVALE_GUI=OFF
"$root/scripts/run-fuzzers.sh" "$root/build-fuzz/bin"
echo "== all tests passed"
