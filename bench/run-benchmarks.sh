#!/usr/bin/env bash
# Runs every benchmark program of a build directory once and prints what each
# measures. Usage: bench/run-benchmarks.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
status=0
for program in RawLinkBench PacketLinkBench handles/HandleBench label/label_bench cups/CupsRoadBench; do
  path="$build/bench/$program"
  if [ ! -x "$path" ]; then
    echo "-- $program: not built"
    continue
  fi
  echo "-- $program"
  (cd "$build/bench" && timeout 300 "$path") || { echo "-- $program failed"; status=1; }
done
exit $status
