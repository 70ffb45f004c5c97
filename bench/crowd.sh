#!/usr/bin/env bash
# GET /info throughput of one core process, quiet and with a crowd held open against it: IDLE
# (1,000) keep-alive connections that asked once and then wait, plus SLOW (200) clients that send
# a header one byte per second and never finish it (crowd_clients.mjs). Quiet and crowded rounds
# alternate against the same process; the crowd is opened before each crowded round's wrk and
# closed after it. Goal: crowded >= 0.5x quiet (medians of the rounds). After each crowded round
# it prints how much of the crowd was still open and what the service did to the rest, and the
# service's open descriptors with the crowd and once it has gone.
#
# Environment: ROUNDS (5), DURATION (5s; keep it well under the service's 30 s header limit, or
#   the slow clients are closed and reopened during the round), CONNECTIONS (16), THREADS (1),
#   IDLE (1000), SLOW (200), CORE_STDOUT (a file in the temp dir by default),
#   CORE_NOFILE (unset: the service runs with this shell's limits and raises its soft descriptor
#   limit to the hard one; a number: the service is started under `prlimit --nofile=N:N`, to watch
#   it close the oldest idle connections near its limit).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
need wrk node curl

ROUNDS="${ROUNDS:-5}"
DURATION="${DURATION:-5s}"
CONNECTIONS="${CONNECTIONS:-16}"
THREADS="${THREADS:-1}"
IDLE="${IDLE:-1000}"
SLOW="${SLOW:-200}"
CORE_STDOUT="${CORE_STDOUT:-$BENCH_TMP/core-stdout.log}"

# The crowd is one process with IDLE + SLOW sockets; wrk needs CONNECTIONS more.
raise_nofile
need_fds=$((IDLE + SLOW + CONNECTIONS + 64))
if (($(ulimit -n) < need_fds)); then
  echo "descriptor limit $(ulimit -n) (hard $(ulimit -Hn)) is below the $need_fds needed" >&2
  exit 1
fi

if [[ -n "${CORE_NOFILE:-}" ]]; then
  need prlimit
  real_core="$(realpath "$CORE_BIN")"
  CORE_BIN="$BENCH_TMP/core-limited"
  printf '#!/bin/sh\nexec prlimit --nofile=%s:%s -- "%s" "$@"\n' "$CORE_NOFILE" "$CORE_NOFILE" \
    "$real_core" >"$CORE_BIN"
  chmod +x "$CORE_BIN"
fi
port="$(free_port)"
start_core "$port" "$CORE_STDOUT"
url="http://127.0.0.1:$port/info"
core_limit="$(awk '/^Max open files/ {print $4 " soft / " $5 " hard"}' "/proc/$CORE_PID/limits")"

CROWD_LOG="$BENCH_TMP/crowd.log"
crowd_pid=""
# start_crowd: opens the crowd and waits (60 s at most) for its `ready` line.
start_crowd() {
  : >"$CROWD_LOG"
  node "$BENCH_DIR/crowd_clients.mjs" "$port" "$IDLE" "$SLOW" >"$CROWD_LOG" 2>&1 &
  crowd_pid=$!
  BENCH_PIDS+=("$crowd_pid")
  local i
  for ((i = 0; i < 600; i++)); do
    grep -q '^ready' "$CROWD_LOG" && return 0
    kill -0 "$crowd_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "the crowd did not get ready:" >&2
  cat "$CROWD_LOG" >&2
  exit 1
}
# crowd_status: asks the crowd for a status line and prints it.
crowd_status() {
  local before i
  before="$(grep -c '^status' "$CROWD_LOG" || true)"
  kill -USR2 "$crowd_pid"
  for ((i = 0; i < 50; i++)); do
    (($(grep -c '^status' "$CROWD_LOG" || true) > before)) && break
    sleep 0.1
  done
  grep '^status' "$CROWD_LOG" | tail -1
}
stop_crowd() {
  kill -TERM "$crowd_pid" 2>/dev/null || true
  wait "$crowd_pid" 2>/dev/null || true
}
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p"; }

declare -a quiet_rps=() crowd_rps=() quiet_p99=() crowd_p99=() lines=()
quiet_errors=0
crowd_errors=0
load_start="$(cut -d' ' -f1-3 /proc/loadavg)"
fds_idle="$(fd_count "$CORE_PID")"
rss_idle="$(rss_kb "$CORE_PID")"
for ((round = 1; round <= ROUNDS; round++)); do
  report="$(wrk --latency -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" "$url")"
  quiet_rps+=("$(wrk_rps <<<"$report")")
  quiet_p99+=("$(wrk_percentile 99 <<<"$report")")
  quiet_errors=$((quiet_errors + $(wrk_errors <<<"$report")))

  t0="$(date +%s.%N)"
  start_crowd
  ready_s="$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN {printf "%.1f", b - a}')"
  fds_crowd="$(fd_count "$CORE_PID")"
  rss_crowd="$(rss_kb "$CORE_PID")"
  report="$(wrk --latency -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" "$url")"
  crowd_rps+=("$(wrk_rps <<<"$report")")
  crowd_p99+=("$(wrk_percentile 99 <<<"$report")")
  crowd_errors=$((crowd_errors + $(wrk_errors <<<"$report")))
  status="$(crowd_status)"
  fds_end="$(fd_count "$CORE_PID")"
  stop_crowd
  sleep 1
  fds_after="$(fd_count "$CORE_PID")"
  lines+=("$(printf '%5d %10.0f %10.0f %6s  %9s %9s %7s %7s %7s %6s %6s %8s %8s  %s' "$round" "${quiet_rps[-1]}" \
    "${crowd_rps[-1]}" "$(ratio "${crowd_rps[-1]}" "${quiet_rps[-1]}")" \
    "$(field idle_open <<<"$status")/$IDLE" "$(field slow_open <<<"$status")/$SLOW" \
    "$(field idle_closed_by_service <<<"$status")" "$(field slow_closed_by_service <<<"$status")" \
    "$ready_s" "$fds_crowd" "$fds_after" "$rss_crowd" "$(rss_kb "$CORE_PID")" "$(cut -d' ' -f1 /proc/loadavg)")")
  if [[ "$(field idle_bad_answers <<<"$status")" != 0 || "$(field idle_errors <<<"$status")" != 0 ||
    "$(field slow_errors <<<"$status")" != 0 || "$status" == *slow_answers* ]]; then
    echo "round $round crowd: $status"
  fi
  [[ "$fds_end" == "$fds_crowd" ]] || echo "round $round: service descriptors $fds_crowd with the crowd ready, $fds_end at the end of wrk"
done

q="$(printf '%s\n' "${quiet_rps[@]}" | median)"
c="$(printf '%s\n' "${crowd_rps[@]}" | median)"
echo "GET /info, wrk --latency -t$THREADS -c$CONNECTIONS -d$DURATION, $ROUNDS alternating rounds;" \
  "crowd: $IDLE idle keep-alive + $SLOW slow-header connections"
echo "core descriptor limit: $core_limit; load at start $load_start, at end $(cut -d' ' -f1-3 /proc/loadavg)"
echo "(crowd open = still open when wrk ended; closed = closed by the service during the round;"
echo " ready s = time to open the crowd; fds, rss = the service's descriptors and VmRSS with the crowd"
echo " ready, then 1 s after it left (af); service before the rounds: $fds_idle fds, $rss_idle kB)"
printf '%5s %10s %10s %6s  %9s %9s %7s %7s %7s %6s %6s %8s %8s  %s\n' round quiet crowded ratio "idle open" \
  "slow open" "idle cl" "slow cl" "ready s" fds "fds af" "rss kB" "rss af" load1
printf '%s\n' "${lines[@]}"
printf '%-8s %12s %12s %8s\n' "" "median req/s" "median p99" errors
printf '%-8s %12.0f %10s us %8d\n' quiet "$q" "$(printf '%s\n' "${quiet_p99[@]}" | median)" "$quiet_errors"
printf '%-8s %12.0f %10s us %8d\n' crowded "$c" "$(printf '%s\n' "${crowd_p99[@]}" | median)" "$crowd_errors"
awk -v a="$c" -v b="$q" \
  'BEGIN {printf "goal crowded >= 0.50x quiet: %.2fx, %s\n", a / b, (a / b >= 0.5 ? "met" : "MISSED")}'
echo "per-round crowded/quiet ratios: $(paste -d' ' <(printf '%s\n' "${crowd_rps[@]}") \
  <(printf '%s\n' "${quiet_rps[@]}") | awk '{printf "%.2f ", $1 / $2}')"
logs=("$BENCH_TMP/core.err")
[[ ! -f "$CORE_STDOUT" ]] || logs+=("$CORE_STDOUT")
warnings="$(cat "${logs[@]}" | grep -c 'idle connections' || true)"
if ((warnings > 0)); then
  echo "service log lines about closing idle connections: $warnings, first:" \
    "$(cat "${logs[@]}" | grep -m1 'idle connections')"
fi
