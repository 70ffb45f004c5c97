#!/usr/bin/env bash
# Unary gRPC-Web round trips through the dispatcher and a call thread: wrk with grpc_unary.lua at
# CONNECTIONS connections (throughput and latency under load) and on one connection (latency of a
# lone client), with GET /info on one connection as a baseline. Each setting runs ROUNDS times;
# the table gives medians over the rounds.
#
# Environment: ROUNDS (3), DURATION (5s), CONNECTIONS (32),
#   CORE_STDOUT (a file in the temp dir by default), CORE_PORT (measure a running core),
#   METHOD (/Service/Compress: unimplemented today, so a pure dispatcher + call-thread round trip).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
need wrk curl od

ROUNDS="${ROUNDS:-3}"
DURATION="${DURATION:-5s}"
CONNECTIONS="${CONNECTIONS:-32}"
CORE_STDOUT="${CORE_STDOUT:-$BENCH_TMP/core-stdout.log}"
LUA="$BENCH_DIR/grpc_unary.lua"

if [[ -z "${CORE_PORT:-}" ]]; then
  CORE_PORT="$(free_port)"
  start_core "$CORE_PORT" "$CORE_STDOUT"
fi
METHOD="${METHOD:-/Service/Compress}"
url="http://127.0.0.1:$CORE_PORT$METHOD"

# One call by hand first: the answer must end with a trailer frame; its status goes in the title.
answer="$(printf '\0\0\0\0\0' | curl -fs --data-binary @- -H 'Content-Type: application/grpc-web+proto' \
  "$url" | od -An -c | tr -d ' \n')"
status="$(sed -n 's/.*grpc-status:\([0-9]*\).*/\1/p' <<<"$answer")"
[[ -n "$status" ]] || { echo "no trailer frame in the answer: $answer" >&2; exit 1; }

echo "POST $METHOD (empty message, answered grpc-status $status), wrk --latency -t1 -d$DURATION,"
echo "$ROUNDS rounds per row (median of the rounds' figures)"
echo "(last row: plain GET /info on one connection, the same machine's baseline for a round trip)"
printf '%-14s %12s %10s %10s %10s %8s\n' connections "calls/s" "p50" "p90" "p99" errors
for row in "$CONNECTIONS" 1 "1 GET /info"; do
  c="${row%% *}"
  script=(-s "$LUA") target="$url"
  if [[ "$row" == *info ]]; then script=() target="http://127.0.0.1:$CORE_PORT/info"; fi
  rps="" p50="" p90="" p99="" errs=0
  for ((round = 1; round <= ROUNDS; round++)); do
    report="$(wrk -t1 -c"$c" -d"$DURATION" --latency "${script[@]}" "$target")"
    rps+="$(wrk_rps <<<"$report")"$'\n'
    p50+="$(wrk_percentile 50 <<<"$report")"$'\n'
    p90+="$(wrk_percentile 90 <<<"$report")"$'\n'
    p99+="$(wrk_percentile 99 <<<"$report")"$'\n'
    errs=$((errs + $(wrk_errors <<<"$report")))
  done
  printf '%-14s %12.0f %8.0fus %8.0fus %8.0fus %8d\n' "$row" "$(median <<<"$rps")" \
    "$(median <<<"$p50")" "$(median <<<"$p90")" "$(median <<<"$p99")" "$errs"
done
