#!/usr/bin/env bash
# Runs every fuzzer of a build made with -DOBRI_BUILD_FUZZERS=ON for a bounded
# time, starting from its seeds. Usage: run-fuzzers.sh BUILD_DIR [SECONDS]
set -euo pipefail
build=$(cd "$1" && pwd)
seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /var/tmp/obri-fuzz.XXXXXX)
trap 'rm -rf "$work"' EXIT

run() {  # run NAME SEEDS
  local fuzzer=$build/tests/fuzz/$1
  mkdir -p "$work/$1"
  cp -r "$2"/. "$work/$1"/
  echo "-- $1 for ${seconds}s"
  (cd "$work" && ASAN_OPTIONS=detect_leaks=1:${ASAN_OPTIONS:-} \
     "$fuzzer" -max_total_time="$seconds" -max_len=65536 -timeout=30 \
     -rss_limit_mb=4096 -print_final_stats=1 "$work/$1")
}

run request_loop_fuzzer "$here/seeds"
