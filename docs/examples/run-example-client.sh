#!/usr/bin/env bash
# The test command's run of the example client: vexad on two emulated accelerators that
# the real boot tool boots (scripts/run-emulated.sh), two graph files made by daxemu,
# the client against them, then an orderly stop that must end with exit code 0.
#   run-example-client.sh CLIENT BUILD_DIR
set -euo pipefail
client=$1
build=$2
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/vexa-example-XXXXXX")
daemon=
finish() {
  local rc=$?
  if [ -n "$daemon" ] && kill -0 "$daemon" 2>/dev/null; then
    kill -KILL "$daemon"
  fi
  [ $rc -ne 0 ] && { echo "---- daemon output"; cat "$work/daemon.log"; }
  rm -rf "$work"
  exit $rc
}
trap finish EXIT

TMPDIR=$work VEXA_BUILD_DIR=$build VEXA_SKIP_BUILD=1 "$root/scripts/run-emulated.sh" -n 2 >"$work/daemon.log" 2>&1 &
daemon=$!
for ((i = 0; i < 600; ++i)); do
  grep -q "SERVICE IS READY" "$work/daemon.log" && break
  kill -0 "$daemon" 2>/dev/null || { echo "the daemon ended before it was ready"; exit 1; }
  sleep 0.1
done
socket=$(sed -n 's/^socket: *//p' "$work/daemon.log")
[ -S "$socket" ] || { echo "no socket after 60 s"; exit 1; }

# One graph the client names by its path, one it sends as bytes; the second runs for
# 100 ms, so that the last of a dozen tasks usually still waits when it is cancelled.
"$build/daxrt/daxemu" make-graph "$work/by-path.graph" --input 4096 --output 1024 >/dev/null
"$build/daxrt/daxemu" make-graph "$work/sent.graph" --input 256 --output 64 --latency-us 100000 >/dev/null
"$client" "$socket" "$work/by-path.graph" "$work/sent.graph"

kill -TERM "$daemon"
rc=0
wait "$daemon" || rc=$?
daemon=
[ $rc -eq 0 ] || { echo "the daemon's stop ended with $rc"; exit 1; }
