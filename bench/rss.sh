#!/usr/bin/env bash
# Resident memory of one core process: idle after start, then after the /info load
# (info_vs_nginx.sh) and after the gRPC-Web load (grpc_unary.sh), both run against this process.
# VmRSS/VmHWM/Threads come from /proc/<pid>/status. The two load scripts print their own tables.
#
# Environment: CORE_STDOUT (a file in the temp dir by default), SETTLE (1 s before each reading),
#   plus the load scripts' own settings (ROUNDS, DURATION, CONNECTIONS).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
need curl

CORE_STDOUT="${CORE_STDOUT:-$BENCH_TMP/core-stdout.log}"
SETTLE="${SETTLE:-1}"
port="$(free_port)"
start_core "$port" "$CORE_STDOUT"

readings=()
reading() {
  sleep "$SETTLE"
  readings+=("$(printf '%-26s %8s kB %8s kB %8s' "$1" "$(rss_kb "$CORE_PID")" "$(hwm_kb "$CORE_PID")" \
    "$(awk '/^Threads:/ {print $2}' "/proc/$CORE_PID/status")")")
}

reading "idle after start"
stdout_note="a file ($CORE_STDOUT)"
[[ "$CORE_STDOUT" != /dev/null ]] || stdout_note=/dev/null
CORE_PORT="$port" CORE_STDOUT_NOTE="$stdout_note" bash "$BENCH_DIR/info_vs_nginx.sh"
echo
reading "after GET /info load"
CORE_PORT="$port" bash "$BENCH_DIR/grpc_unary.sh"
echo
reading "after gRPC-Web load"

echo "core RSS (stdout: $CORE_STDOUT; each reading ${SETTLE}s after the step)"
printf '%-26s %11s %11s %8s\n' point VmRSS VmHWM threads
printf '%s\n' "${readings[@]}"
idle="$(sed -n 's/^idle after start *\([0-9]*\) kB.*/\1/p' <<<"${readings[0]}")"
awk -v kb="$idle" 'BEGIN {printf "goal idle RSS <= 10 MB: %.1f MB, %s\n", kb / 1024, (kb <= 10240 ? "met" : "MISSED")}'
[[ ! -f "$CORE_STDOUT" ]] || echo "core wrote $(wc -l <"$CORE_STDOUT") request-log lines in all"
