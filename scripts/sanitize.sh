#!/usr/bin/env bash
# Builds and runs the tests under the sanitizers, each in a build directory of its own:
#   ./scripts/sanitize.sh asan    the whole suite under AddressSanitizer + UndefinedBehaviorSanitizer
#                                 with leak checks (gcc, build-asan/)
#   ./scripts/sanitize.sh tsan    the utils and service suites under ThreadSanitizer (clang, build-tsan/)
#   ./scripts/sanitize.sh         both
# Extra arguments after the stage go to ctest (e.g. -R ConfigParser). VEXA_JOBS sets the
# parallelism (default: all cores). Every report, from a test or from a program a test
# starts, is written to <build>/sanitizer-logs/ and fails the stage, also when the test
# itself passed or hid its standard error.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${VEXA_JOBS:-$(nproc)}
supp="$root/scripts/sanitizers"
stages=("${1:-all}")
shift || true
[ "${stages[0]}" = all ] && stages=(asan tsan)

# shellcheck source=scripts/compiler-cache.sh
. "$root/scripts/compiler-cache.sh"

# run_stage <name> <build dir> <cc> <cxx> <sanitizers> <test label regex>
# The whole tree is built in one parallel build (listing targets would build them one
# after another); the label regex picks the test binaries whose tests run.
run_stage() {
  local name=$1 build=$2 cc=$3 cxx=$4 sanitizers=$5 labels=$6
  shift 6
  local logs="$build/sanitizer-logs"
  echo "== $name: building in $build"
  # -O1 and line tables only: the instrumented build takes about a third less time than
  # at -O2 -g, and reports still name every function, file and line.
  CC=$cc CXX=$cxx cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -DVEXA_SANITIZE="$sanitizers" -DVEXA_BUILD_BENCHMARKS=OFF "${launcher[@]}" >/dev/null
  cmake --build "$build" -j "$jobs" >"$build/build.log" 2>&1 ||
    { tail -50 "$build/build.log"; echo "== $name: build failed (whole log: $build/build.log)"; return 1; }

  rm -rf "$logs"
  mkdir -p "$logs"
  echo "== $name: running the tests"
  local failed=0
  (cd "$build" && ctest -j "$jobs" --timeout 600 --output-on-failure -L "$labels" "$@") >"$build/ctest.log" 2>&1 ||
    failed=1
  if [ $failed -ne 0 ]; then
    sed -n '/The following tests FAILED/,$p' "$build/ctest.log"
    echo "== $name: tests failed (whole output: $build/ctest.log)"
  fi
  if compgen -G "$logs/*" >/dev/null; then
    for f in "$logs"/*; do
      echo "---- $f"
      cat "$f"
    done
    echo "== $name: sanitizer reports above, from $(ls "$logs" | wc -l) process(es)"
    failed=1
  fi
  [ $failed -eq 0 ] && echo "== $name: $(grep -E 'tests passed' "$build/ctest.log")"
  return $failed
}

status=0
for stage in "${stages[@]}"; do
  case $stage in
  asan)
    # handle_sigbus=0: the shared-memory tests install their own SIGBUS handler and expect
    # a bus error outside it to kill the process, not to be reported by ASan's handler.
    export ASAN_OPTIONS="handle_sigbus=0:detect_leaks=1:detect_stack_use_after_return=0:strict_string_checks=1:check_initialization_order=1:log_path=$root/build-asan/sanitizer-logs/asan"
    export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$supp/ubsan.supp:log_path=$root/build-asan/sanitizer-logs/ubsan"
    run_stage asan "$root/build-asan" gcc g++ address,undefined '_tests$' "$@" || status=1
    unset ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS
    ;;
  tsan)
    # handle_sigbus=0: as under ASan, the shared-memory tests' own SIGBUS handler and the
    # default action must see bus errors, not TSan's deadly-signal handler.
    export TSAN_OPTIONS="handle_sigbus=0:halt_on_error=0:second_deadlock_stack=1:suppressions=$supp/tsan.supp:log_path=$root/build-tsan/sanitizer-logs/tsan"
    run_stage tsan "$root/build-tsan" clang clang++ thread '^(utils|service)_' "$@" || status=1
    unset TSAN_OPTIONS
    ;;
  *)
    echo "unknown stage $stage (asan, tsan or all)"
    exit 2
    ;;
  esac
done
exit $status
