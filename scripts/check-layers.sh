#!/usr/bin/env bash
# Fails on an include that runs up the daemon's floors: a source in service/src/<folder>
# may include only its own folder and the ones below it (service/src/README.md), as the
# libraries of service/CMakeLists.txt link. Names each file and include that does not.
set -euo pipefail
cd "$(dirname "$0")/../service/src"

declare -A may=(
  [core]="core"
  [ports]="ports core"
  [device/worker]="device/worker ports core"
  [device/placement]="device/placement device/worker ports core"
  [device]="device device/placement device/worker ports core"
  [task]="task ports core"
  [graph]="graph ports core"
  [front]="front ports core"
  [daemon]="daemon device device/placement device/worker task graph front ports core"
)

bad=0
while IFS= read -r line; do
  file=${line%%:*}
  header=${line#*\"service/src/}
  header=${header%%\"*}
  from=$(dirname "${file#./}")
  to=$(dirname "$header")
  if [[ -z ${may[$from]+set} ]]; then
    echo "service/src/${file#./}: not in a folder of the daemon's floors"
    bad=1
  elif [[ " ${may[$from]} " != *" $to "* ]]; then
    echo "service/src/${file#./}: includes service/src/$header, a floor above $from"
    bad=1
  fi
done < <(grep -rH '^#include "service/src/' --include='*.h' --include='*.cpp' .)
exit $bad
