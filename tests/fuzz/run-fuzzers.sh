#!/usr/bin/env bash
# Runs every fuzzer of a build made with -DOBRI_BUILD_FUZZERS=ON for a bounded
# time, starting from its seeds, side by side on a core each, so the stage
# takes the time of one (on fewer than four cores, of one per round).
# Usage: run-fuzzers.sh BUILD_DIR [SECONDS]
set -euo pipefail
build=$(cd "$1" && pwd)
seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /var/tmp/obri-fuzz.XXXXXX)
trap 'rm -rf "$work"' EXIT

# As root, a fuzzer that writes under /tmp or /var/spool (the label layer's
# spool directory) runs in a mount namespace of its own with an empty /tmp
# and /var/spool, so the fixed paths it uses there are its alone. The build
# tree goes back over them at its own path (a clone may lie below /tmp),
# moved there from a mount point in the work directory.
private_tmp=()
if [ "$(id -u)" = 0 ] && unshare --mount --propagation private true 2>/dev/null; then
  mkdir "$work/build"
  private_tmp=(unshare --mount --propagation private
               sh -c 'mount --rbind "$1" "$2" && mount -t tmpfs -o mode=1777 tmpfs /tmp &&
                      mount -t tmpfs -o mode=0755 tmpfs /var/spool &&
                      mkdir -p "$1" && mount --move "$2" "$1" && shift 2 && exec "$@"'
               sh "$build" "$work/build")
fi

# Every fuzzer runs on one core of its own: the packet engines hand each
# operation to a worker thread and wait for its answer, and on one core such
# a hand-off is a plain switch, where across cores it waits for a sleeping
# core to wake (the D4 fuzzer ran 1,900 inputs a second on several cores,
# 4,700 on one). With fewer cores than fuzzers they run in rounds, the
# packet fuzzers first.
cores=()
if command -v taskset >/dev/null; then
  IFS=, read -ra ranges <<<"$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)"
  for range in "${ranges[@]}"; do
    for core in $(seq "${range%-*}" "${range#*-}"); do cores+=("$core"); done
  done
fi

# AddressSanitizer holds freed memory back for a while (its quarantine), so
# that a use after free is caught. Its default of 256 MB puts every buffer
# an input allocates on pages never touched before, and on a virtual
# machine those page faults cost more than the input itself (the label and
# packet fuzzers ran at a third of their speed). 16 MB still holds freed
# memory back for hundreds of inputs.
run() {  # run NAME SEEDS CORE [tmp]: one fuzzer, its output kept in its own log
  local fuzzer=$build/tests/fuzz/$1
  local wrap=()
  [ -n "$3" ] && wrap=(taskset -c "$3")
  [ "${4:-}" = tmp ] && wrap+=("${private_tmp[@]}")
  mkdir -p "$work/$1"
  cp -r "$2"/. "$work/$1"/
  (cd "$work" && ASAN_OPTIONS=detect_leaks=1:quarantine_size_mb=16:${ASAN_OPTIONS:-} \
     "${wrap[@]}" "$fuzzer" -max_total_time="$seconds" -max_len=65536 -timeout=30 \
     -rss_limit_mb=4096 -print_final_stats=1 "$work/$1") >"$work/$1.log" 2>&1
}

fuzzers=(d4_packet_fuzzer vrd4_packet_fuzzer label_fuzzer request_loop_fuzzer)
seeds=(seeds-d4 seeds-vrd4 seeds-label seeds)
tmp=("" "" tmp "")
round=${#cores[@]}
[ "$round" -gt 0 ] || round=${#fuzzers[@]}

echo "-- load average before fuzzing: $(cut -d' ' -f1-3 /proc/loadavg), ${#cores[@]} cores"
status=0
for ((first = 0; first < ${#fuzzers[@]}; first += round)); do
  names=()
  pids=()
  for ((i = first; i < first + round && i < ${#fuzzers[@]}; ++i)); do
    names+=("${fuzzers[$i]}")
    run "${fuzzers[$i]}" "$here/${seeds[$i]}" "${cores[$((i - first))]:-}" "${tmp[$i]}" &
    pids+=($!)
  done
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
done
exit $status
