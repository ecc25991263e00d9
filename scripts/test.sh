#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds everything and runs the whole test suite.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VEXA_BUILD_DIR:-$root/build}
jobs=$(nproc)

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs"
(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 300)
# The sanitizer stages (./scripts/sanitize.sh asan|tsan) still run on their own: their
# cold builds take most of CI's time, and they are not yet proven steady on a clean clone.
# Short runs of the three fuzz targets (clang, their own build directory).
"$root/scripts/fuzz.sh" framing 5000
"$root/scripts/fuzz.sh" config 5000
"$root/scripts/fuzz.sh" request 500
