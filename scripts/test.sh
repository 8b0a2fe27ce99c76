#!/usr/bin/env bash
# Builds and runs every test: a normal build with the whole suite and the
# benchmark programs, the whole suite again under AddressSanitizer and
# UndefinedBehaviorSanitizer, the threading tests under ThreadSanitizer, and
# the request-loop fuzzer for a bounded time. Run as root (the daemon tests
# use private mount namespaces).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

build() {  # build DIR [cmake options...]
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" >/dev/null
}

echo "== normal build"
build build
(cd build && ctest -j "$jobs" --output-on-failure --timeout 300)

if [ -f bench/run-benchmarks.sh ]; then
  echo "== benchmarks"
  bash bench/run-benchmarks.sh build
fi

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
build build-asan -DOBRI_SANITIZE=address,undefined
(cd build-asan &&
 ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1 \
 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
 ctest -j "$jobs" --output-on-failure --timeout 600)

echo "== ThreadSanitizer"
build build-tsan -DOBRI_SANITIZE=thread
(cd build-tsan &&
 TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
 ctest -j "$jobs" -L tsan --output-on-failure --timeout 600)

if [ -f tests/fuzz/run-fuzzers.sh ]; then
  echo "== fuzzing"
  CC=clang CXX=clang++ build build-fuzz -DOBRI_BUILD_FUZZERS=ON -DOBRI_BUILD_TESTS=ON
  bash tests/fuzz/run-fuzzers.sh build-fuzz
fi
