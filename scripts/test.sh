#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds everything and runs the whole test suite, then
# the short fuzz runs and the sanitizer stages.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VEXA_BUILD_DIR:-$root/build}
jobs=$(nproc)

"$root/scripts/install-deps.sh"
# No include runs up the daemon's folders (seconds; fails before the build).
"$root/scripts/check-layers.sh"
# shellcheck source=scripts/compiler-cache.sh
. "$root/scripts/compiler-cache.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
cmake --build "$build" -j "$jobs"
(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 300)
# Short runs of the three fuzz targets (clang, their own build directory).
"$root/scripts/fuzz.sh" framing 5000
"$root/scripts/fuzz.sh" config 5000
"$root/scripts/fuzz.sh" request 500
# The suites again under AddressSanitizer + UBSan with leak checks and under
# ThreadSanitizer, each in its own build directory; any report fails.
"$root/scripts/sanitize.sh" asan
"$root/scripts/sanitize.sh" tsan
