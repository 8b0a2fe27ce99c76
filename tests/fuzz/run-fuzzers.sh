#!/usr/bin/env bash
# Runs every fuzzer of a build made with -DOBRI_BUILD_FUZZERS=ON for a bounded
# time, starting from its seeds, all side by side so the stage takes the time
# of one. Usage: run-fuzzers.sh BUILD_DIR [SECONDS]
set -euo pipefail
build=$(cd "$1" && pwd)
seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /var/tmp/obri-fuzz.XXXXXX)
trap 'rm -rf "$work"' EXIT

# As root, a fuzzer that writes under /tmp runs in a mount namespace of its
# own with an empty /tmp, so the fixed paths it uses there are its alone. The
# build tree goes back over it at its own path (a clone may lie below /tmp),
# moved there from a mount point in the work directory.
private_tmp=()
if [ "$(id -u)" = 0 ] && unshare --mount --propagation private true 2>/dev/null; then
  mkdir "$work/build"
  private_tmp=(unshare --mount --propagation private
               sh -c 'mount --rbind "$1" "$2" && mount -t tmpfs -o mode=1777 tmpfs /tmp &&
                      mkdir -p "$1" && mount --move "$2" "$1" && shift 2 && exec "$@"'
               sh "$build" "$work/build")
fi

# With four cores or more, the first fuzzer started gets core 0 to itself and
# the others share the rest: the packet fuzzers start and end threads for
# every input, and beside them the request-loop fuzzer ran at half its speed.
own_core=()
other_cores=()
cores=$(nproc)
if [ "$cores" -ge 4 ] && command -v taskset >/dev/null; then
  own_core=(taskset -c 0)
  other_cores=(taskset -c "1-$((cores - 1))")
fi

run() {  # run NAME SEEDS [tmp]: one fuzzer, its output kept in its own log
  local fuzzer=$build/tests/fuzz/$1
  local wrap=()
  if [ ${#names[@]} -eq 1 ]; then wrap=("${own_core[@]}"); else wrap=("${other_cores[@]}"); fi
  [ "${3:-}" = tmp ] && wrap+=("${private_tmp[@]}")
  mkdir -p "$work/$1"
  cp -r "$2"/. "$work/$1"/
  (cd "$work" && ASAN_OPTIONS=detect_leaks=1:${ASAN_OPTIONS:-} \
     "${wrap[@]}" "$fuzzer" -max_total_time="$seconds" -max_len=65536 -timeout=30 \
     -rss_limit_mb=4096 -print_final_stats=1 "$work/$1") >"$work/$1.log" 2>&1
}

names=()
pids=()
start() {  # start NAME SEEDS [tmp]
  names+=("$1")
  run "$@" &
  pids+=($!)
}

start request_loop_fuzzer "$here/seeds"
start d4_packet_fuzzer "$here/seeds-d4"
start vrd4_packet_fuzzer "$here/seeds-vrd4"
start label_fuzzer "$here/seeds-label" tmp

status=0
for i in "${!names[@]}"; do
  if wait "${pids[$i]}"; then
    echo "-- ${names[$i]} for ${seconds}s: no failure"
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec)' "$work/${names[$i]}.log" || true
  else
    echo "-- ${names[$i]} failed"
    tail -n 60 "$work/${names[$i]}.log"
    status=1
  fi
done
exit $status
