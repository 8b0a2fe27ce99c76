#!/usr/bin/env bash
# Builds and runs every test: a normal build with the whole suite and the
# benchmark programs, the fuzzers for a bounded time, the whole suite again
# under AddressSanitizer and UndefinedBehaviorSanitizer, and the threading
# tests under ThreadSanitizer. Run as root (the daemon tests use private
# mount namespaces).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
passed=0
failed=0

build() {  # build DIR [cmake options...]
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" >/dev/null
}

run_tests() {  # run_tests DIR [ctest options...]: runs ctest and counts its results
  local dir=$1; shift
  local log status=0
  log=$(mktemp)
  (cd "$dir" && ctest -j "$jobs" --output-on-failure "$@") 2>&1 | tee "$log" || status=$?
  local line total bad
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1 || true)
  rm -f "$log"
  if [ -z "$line" ]; then
    echo "ctest in $dir printed no summary"
    exit 1
  fi
  bad=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
  total=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$line")
  passed=$((passed + total - bad))
  failed=$((failed + bad))
  if [ "$status" -ne 0 ] || [ "$bad" -ne 0 ]; then
    echo "total: $passed passed, $failed failed"
    exit 1
  fi
}

echo "== normal build"
build build
run_tests build --timeout 300

echo "== benchmarks"
bash bench/run-benchmarks.sh build

echo "== fuzzing"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DOBRI_BUILD_FUZZERS=ON >/dev/null
cmake --build build-fuzz -j "$jobs" --target request_loop_fuzzer label_fuzzer \
  d4_packet_fuzzer vrd4_packet_fuzzer >/dev/null
bash tests/fuzz/run-fuzzers.sh build-fuzz 60

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
build build-asan -DOBRI_SANITIZE=address,undefined
ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_tests build-asan --timeout 600

echo "== ThreadSanitizer"
build build-tsan -DOBRI_SANITIZE=thread
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp \
  run_tests build-tsan -L tsan --timeout 600

echo "total: $passed passed, $failed failed"
