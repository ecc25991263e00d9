#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in a build directory of their own and runs
# the framing fuzzer for a fixed number of inputs:
#   ./scripts/fuzz.sh [runs]     (default 2000; CI runs a short count, run longer by hand)
# Extra arguments after the count go to libFuzzer. A failing input is saved in the
# build directory as crash-*, leak-* or timeout-*.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VEXA_FUZZ_BUILD_DIR:-${VEXA_BUILD_DIR:-$root/build}-fuzz}
runs=${1:-2000}
shift || true
jobs=$(nproc)

flags="-O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Fuzz \
  -DVEXA_BUILD_TESTS=OFF -DVEXA_BUILD_BENCHMARKS=OFF -DVEXA_BUILD_FUZZERS=ON \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$build" -j "$jobs" --target framing_fuzzer >/dev/null

# Seeds (after the four bytes that seed the cuts): a register request, a create-graph
# request with four graph bytes, an inference request with three shared-memory
# buffers, two frames back to back, and a create-graph request whose 70000 graph bytes
# take several reads, followed by a register request.
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
register='\x0d\x00\x00\x00\x0a\x02\x08\x00\x10\x07\x18\x01\x52\x03\x0a\x01\x63'
cuts='\x2a\x00\x00\x00'
printf "$cuts$register" >"$corpus/register"
printf "$cuts"'\x0d\x00\x00\x00\x0a\x02\x08\x04\x10\x01\x62\x05\x12\x01\x67\x60\x04GRPH' >"$corpus/create_graph"
printf "$cuts"'\x16\x00\x00\x00\x0a\x02\x08\x08\x10\x02\x72\x0e\x08\x01\x12\x02\x08\x02\x1a\x02\x08\x02\x22\x02\x08\x02' >"$corpus/infer"
printf "$cuts$register$register" >"$corpus/two_frames"
{ printf "$cuts"'\x0f\x00\x00\x00\x0a\x02\x08\x04\x10\x01\x62\x07\x12\x01\x67\x60\xf0\xa2\x04'
  head -c 70000 /dev/zero | tr '\0' 'g'; printf "$register"; } >"$corpus/large_graph"

log="$build/framing_fuzzer.log"
if ! "$build/protocol/fuzz/framing_fuzzer" -runs="$runs" -max_len=262144 -close_fd_mask=3 \
     -artifact_prefix="$build/" "$@" "$corpus" >"$log" 2>&1; then
  cat "$log"
  echo "framing fuzzer failed; the input is saved in $build"
  exit 1
fi
echo "framing fuzzer: $runs runs without a fault"
