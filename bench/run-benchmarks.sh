#!/usr/bin/env bash
# Runs every benchmark program of a build directory once and prints what each
# measures. Each is paced by an emulated device draining at a fixed rate and
# spends its time waiting on it (a few seconds of CPU in all), so they run
# side by side; their reports are printed in order.
# Usage: bench/run-benchmarks.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
programs=(RawLinkBench PacketLinkBench handles/HandleBench label/label_bench cups/CupsRoadBench)
pids=()
for i in "${!programs[@]}"; do
  path="$build/bench/${programs[$i]}"
  if [ -x "$path" ]; then
    (cd "$build/bench" && timeout 300 "$path") >"$out/$i" 2>&1 &
    pids[$i]=$!
  fi
done
status=0
for i in "${!programs[@]}"; do
  echo "-- ${programs[$i]}"
  if [ -z "${pids[$i]:-}" ]; then
    echo "   not built"
    continue
  fi
  if wait "${pids[$i]}"; then
    cat "$out/$i"
  else
    cat "$out/$i"
    echo "-- ${programs[$i]} failed"
    status=1
  fi
done
exit $status
