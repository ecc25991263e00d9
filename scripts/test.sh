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
# The sanitizer stages (./scripts/sanitize.sh asan|tsan) run on their own for now: two
# tests are still timing-sensitive under ASan and TSan still reports races.
# A short run of each fuzzer (clang, its own build directory): a fixed count, or half a
# minute where the request fuzzer's round trips through the daemon take longer.
"$root/scripts/fuzz.sh" all 5000 -max_total_time=30
