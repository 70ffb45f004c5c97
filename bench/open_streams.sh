#!/usr/bin/env bash
# Memory and threads of one core process while STREAMS (1,000) SubscribeTick streams are open:
# VmRSS, VmHWM, threads and open descriptors from /proc/<pid> idle after start, with the streams
# open (HOLD seconds after the last one got its response head), and SETTLE seconds after they
# were all dropped; CYCLES (2) times, so that memory kept for reuse can be told from memory that
# grows with every round of streams. The streams are held by tick_streams.mjs, which counts the ticks each gets
# (one a second is the service's promise) and the gaps between a stream's ticks.
# No hard goal; an open stream holds no thread, so the thread count should stay at a few dozen.
#
# Environment: STREAMS (1000), CYCLES (2), HOLD (5 s), SETTLE (2 s), CORE_STDOUT (/dev/null by
#   default).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
need node curl

STREAMS="${STREAMS:-1000}"
CYCLES="${CYCLES:-2}"
HOLD="${HOLD:-5}"
SETTLE="${SETTLE:-2}"
CORE_STDOUT="${CORE_STDOUT:-/dev/null}"

raise_nofile
(($(ulimit -n) >= STREAMS + 64)) || { echo "descriptor limit $(ulimit -n) too low for $STREAMS streams" >&2; exit 1; }
port="$(free_port)"
start_core "$port" "$CORE_STDOUT"

points=() rss_v=() hwm_v=() thr_v=() fd_v=()
reading() {
  points+=("$1")
  rss_v+=("$(rss_kb "$CORE_PID")")
  hwm_v+=("$(hwm_kb "$CORE_PID")")
  thr_v+=("$(threads_of "$CORE_PID")")
  fd_v+=("$(fd_count "$CORE_PID")")
}

sleep "$SETTLE"
reading "idle, ${SETTLE} s after start"

statuses=()
for ((cycle = 1; cycle <= CYCLES; cycle++)); do
  LOG="$BENCH_TMP/ticks-$cycle.log"
  : >"$LOG"  # before the first poll: the job may not have opened it yet
  node "$BENCH_DIR/tick_streams.mjs" "$port" "$STREAMS" >"$LOG" 2>&1 &
  ticks_pid=$!
  BENCH_PIDS+=("$ticks_pid")
  for ((i = 0; i < 600; i++)); do
    grep -q '^ready' "$LOG" && break
    kill -0 "$ticks_pid" 2>/dev/null || { cat "$LOG" >&2; exit 1; }
    sleep 0.1
  done
  grep -q '^ready' "$LOG" || { echo "the streams did not open:" >&2; cat "$LOG" >&2; exit 1; }
  sleep "$HOLD"
  reading "$cycle: $STREAMS streams open, ${HOLD} s in"
  kill -USR2 "$ticks_pid"
  sleep 0.5
  statuses+=("$cycle: $(grep '^ready' "$LOG"); $(grep '^status' "$LOG" | tail -1)")
  kill -TERM "$ticks_pid"
  wait "$ticks_pid" 2>/dev/null || true
  sleep "$SETTLE"
  reading "$cycle: ${SETTLE} s after they were dropped"
done

echo "core with $STREAMS SubscribeTick streams (load $(cut -d' ' -f1-3 /proc/loadavg))"
printf '%-34s %12s %12s %8s %8s\n' point VmRSS VmHWM threads fds
for i in "${!points[@]}"; do
  printf '%-34s %9s kB %9s kB %8s %8s\n' "${points[i]}" "${rss_v[i]}" "${hwm_v[i]}" "${thr_v[i]}" "${fd_v[i]}"
done
printf 'streams %s\n' "${statuses[@]}"
awk -v a="${rss_v[1]}" -v b="${rss_v[0]}" -v n="$STREAMS" \
  'BEGIN {printf "RSS per open stream: %.1f kB ((%d - %d) kB / %d)\n", (a - b) / n, a, b, n}'
verdict() { if (($1)); then echo "$2"; else echo "$3"; fi; }
max_threads="$(printf '%s\n' "${thr_v[@]}" | sort -n | tail -1)"
echo "threads: at most $max_threads, idle ${thr_v[0]} (a few dozen at most:" \
  "$(verdict "max_threads <= 48" "met" "MISSED") at <= 48)"
if ((CYCLES > 1)); then
  awk -v a="${rss_v[2]}" -v b="${rss_v[-1]}" -v n="$((CYCLES - 1))" \
    'BEGIN {printf "RSS after the last drop vs after the first: %+d kB over %d more cycle(s)\n", b - a, n}'
fi
ticks_min="$(printf '%s\n' "${statuses[@]}" | sed -n 's/.* ticks_min=\([0-9]*\).*/\1/p' | sort -n | head -1)"
echo "every stream ticked at least $((HOLD - 1)) times in ${HOLD} s: $(verdict "${ticks_min:-0} >= HOLD - 1" yes NO)" \
  "(fewest: ${ticks_min:-none})"
