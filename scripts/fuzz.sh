#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in a build directory of their own and runs
# one of them (or all) for a fixed number of inputs:
#   ./scripts/fuzz.sh [runs]              the framing fuzzer (default 2000 runs)
#   ./scripts/fuzz.sh TARGET [runs]       TARGET is framing, request, config or all
# CI runs a short count of each; run longer by hand. Extra arguments after the count go
# to libFuzzer. A failing input is saved in the build directory as crash-*, leak-* or
# timeout-*, and the run's log as <target>_fuzzer.log.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VEXA_FUZZ_BUILD_DIR:-${VEXA_BUILD_DIR:-$root/build}-fuzz}
target=framing
case ${1:-} in
framing | request | config | all)
  target=$1
  shift
  ;;
esac
runs=${1:-2000}
shift || true
jobs=${VEXA_JOBS:-$(nproc)}
all_targets=(framing request config)
[ "$target" = all ] && targets=("${all_targets[@]}") || targets=("$target")

# shellcheck source=scripts/compiler-cache.sh
. "$root/scripts/compiler-cache.sh"
flags="-O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Fuzz \
  -DVEXA_BUILD_TESTS=OFF -DVEXA_BUILD_BENCHMARKS=OFF -DVEXA_BUILD_FUZZERS=ON \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" "${launcher[@]}" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$build" -j "$jobs" $(for t in "${targets[@]}"; do printf -- '--target %s_fuzzer ' "$t"; done) >/dev/null

corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT

# Seeds of the framing fuzzer (after the four bytes that seed the cuts): a register
# request, a create-graph request with four graph bytes, an inference request with
# three shared-memory buffers, two frames back to back, and a create-graph request
# whose 70000 graph bytes take several reads, followed by a register request.
seed_framing() {
  local register='\x0d\x00\x00\x00\x0a\x02\x08\x00\x10\x07\x18\x01\x52\x03\x0a\x01\x63'
  local cuts='\x2a\x00\x00\x00'
  printf "$cuts$register" >"$1/register"
  printf "$cuts"'\x0d\x00\x00\x00\x0a\x02\x08\x04\x10\x01\x62\x05\x12\x01\x67\x60\x04GRPH' >"$1/create_graph"
  printf "$cuts"'\x16\x00\x00\x00\x0a\x02\x08\x08\x10\x02\x72\x0e\x08\x01\x12\x02\x08\x02\x1a\x02\x08\x02\x22\x02\x08\x02' >"$1/infer"
  printf "$cuts$register$register" >"$1/two_frames"
  { printf "$cuts"'\x0f\x00\x00\x00\x0a\x02\x08\x04\x10\x01\x62\x07\x12\x01\x67\x60\xf0\xa2\x04'
    head -c 70000 /dev/zero | tr '\0' 'g'; printf "$register"; } >"$1/large_graph"
}
max_len_framing=262144

# Seeds of the request fuzzer: the number of connections (less one), then four bytes a
# step: kind and connection, whose id and whether it wants an answer, which earlier
# graph or task, and variants. A client's tasks on an inline graph from register to
# unregister; two connections sharing a graph file while one leaves; requests naming
# other clients, unknown ids and no client, and a connection closed by a type without
# a handler; more graphs than the limit takes.
seed_request() {
  printf '\x00\x00\x00\x00\x00\x01\x00\x00\x00\x02\x00\x00\x00\x07\x00\x00\x00\x0b\x00\x00\x00\x0a\x00\x00\x01\x05\x00\x00\x00\x06\x00\x00\x00' >"$1/one_client"
  printf '\x01\x00\x00\x00\x00\x10\x00\x00\x00\x01\x00\x00\x04\x11\x00\x00\x04\x02\x00\x00\x00\x12\x00\x01\x00\x06\x00\x00\x00\x12\x00\x01\x00\x15\x00\x01\x00' >"$1/shared_graph"
  printf '\x02\x00\x00\x00\x00\x10\x00\x00\x00\x20\x00\x00\x00\x01\x06\x00\x00\x02\x07\x07\x00\x11\x05\x00\x00\x0f\x00\x00\x00\x16\x04\x00\x00\x25\x00\x07\x01' >"$1/strangers"
  printf '\x00\x01\x00\x00\x00\x01\x00\x00\x01\x01\x00\x00\x02\x01\x00\x00\x03\x01\x00\x00\x05\x02\x00\x04\x00\x05\x00\x00\x00\x01\x00\x00\x06\x01\x00\x00\x07' >"$1/graph_limit"
}
max_len_request=128
# Its own report of a fault goes to stderr, which stays open. The daemon's threads keep
# allocations in flight across inputs, so every input would be run again for a leak
# search: leaks are searched once, at the exit, after the components are torn down.
flags_request=(-close_fd_mask=1 -detect_leaks=0)
flags_framing=(-close_fd_mask=3)
flags_config=(-close_fd_mask=3)

# Seeds of the configuration fuzzer: the shapes the programs' files take.
seed_config() {
  printf '{"service_settings": {"max_graph_number": 8, "common_timeout": 2}, // a remark\n "log_level": {"log_debug": "on"}}\n' >"$1/service"
  printf '{"scheduler_config": [{"subclass": 0, "max_graph_per_device": 3, "sgad": true,\n  "graph_tag_map": {"a": 2, "b": {}, "c": 3}}, {"subclass": 2}]}\n' >"$1/scheduler"
  printf '{"work_mode": "hotplug", "firmware_config": [{"name": "default", "num": 0, "path": "default"}]}\n' >"$1/selvane"
}
max_len_config=65536

status=0
for t in "${targets[@]}"; do
  mkdir -p "$corpus/$t"
  "seed_$t" "$corpus/$t"
  max_len_var="max_len_$t"
  log="$build/${t}_fuzzer.log"
  bin=$(find "$build" -name "${t}_fuzzer" -type f -perm -u+x | head -1)
  flags_var="flags_$t[@]"
  flags=("${!flags_var}")
  if ! "$bin" -runs="$runs" -max_len="${!max_len_var}" "${flags[@]}" \
       -artifact_prefix="$build/" "$@" "$corpus/$t" >"$log" 2>&1; then
    tail -80 "$log"
    echo "$t fuzzer failed; the input is saved in $build, the whole log is $log"
    status=1
    continue
  fi
  echo "$t fuzzer: $(grep -oE 'Done [0-9]+ runs' "$log" | tail -1 || echo "$runs runs"), without a fault"
done
exit $status
