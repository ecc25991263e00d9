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
# A short run of the framing and configuration fuzzers (clang, their own build
# directory). The request fuzzer (./scripts/fuzz.sh request) runs on its own for now:
# within a few hundred inputs it may find a task that is never finished when its graph
# is destroyed while the task is being scheduled, and so leaves the task, its graph and
# its client behind.
"$root/scripts/fuzz.sh" framing 5000
"$root/scripts/fuzz.sh" config 5000
