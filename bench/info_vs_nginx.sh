#!/usr/bin/env bash
# GET /info throughput of core against nginx serving the same 12 bytes with its access log on,
# measured side by side: the targets take turns, round after round, with the same wrk settings;
# the table gives each target's median requests/s and its ratio to nginx.
#
# Environment: ROUNDS (5), DURATION (5s), CONNECTIONS (32), THREADS (1),
#   CORE_STDOUT (a file in the temp dir by default; /dev/null also makes sense),
#   CORE_PORT (measure an already running core instead of starting one; CORE_STDOUT_NOTE then
#   says where its stdout goes), SERVER_CPUS (pin the service and nginx to these CPUs, e.g. "0,1";
#   wrk stays unpinned).
# A run of the service with any socket error or answer other than 2xx fails the script.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
need wrk nginx curl

ROUNDS="${ROUNDS:-5}"
DURATION="${DURATION:-5s}"
CONNECTIONS="${CONNECTIONS:-32}"
THREADS="${THREADS:-1}"
CORE_STDOUT="${CORE_STDOUT:-$BENCH_TMP/core-stdout.log}"

own_core=""
if [[ -z "${CORE_PORT:-}" ]]; then
  own_core=1
  CORE_PORT="$(free_port)"
  start_core "$CORE_PORT" "$CORE_STDOUT"
  core_stdout_note="$CORE_STDOUT"
  [[ "$CORE_STDOUT" == /dev/null ]] || core_stdout_note="a file ($CORE_STDOUT)"
else
  core_stdout_note="${CORE_STDOUT_NOTE:-(core started by the caller)}"
fi
nginx_1_port="$(free_port)"
start_nginx "$nginx_1_port" 1
nginx_auto_port="$(free_port)"
start_nginx "$nginx_auto_port" auto

targets=(core nginx-w1 nginx-auto)
declare -A url=(
  [core]="http://127.0.0.1:$CORE_PORT/info"
  [nginx-w1]="http://127.0.0.1:$nginx_1_port/info"
  [nginx-auto]="http://127.0.0.1:$nginx_auto_port/info"
)
for target in "${targets[@]}"; do
  body="$(curl -fs "${url[$target]}")"
  [[ "$body" == '{"ack":true}' ]] || { echo "$target answered '$body'" >&2; exit 1; }
done

declare -A rps_list=() errors=()
wrk_rounds "${targets[@]}"

echo "GET /info, wrk -t$THREADS -c$CONNECTIONS -d$DURATION, $ROUNDS alternating rounds (median)," \
  "servers on ${SERVER_CPUS:-any of $(nproc) CPUs}"
echo "core stdout: $core_stdout_note; nginx access_log: a file, combined format"
rps_table "${targets[@]}"
echo "per-round core/nginx-w1 ratios: $(paste -d' ' <(grep . <<<"${rps_list[core]}") \
  <(grep . <<<"${rps_list[nginx-w1]}") | awk '{printf "%.2f ", $1 / $2}')"
core_m="$(median <<<"${rps_list[core]}")"
best_nginx="$(printf '%s\n%s\n' "$nginx_median" "$nginx_auto_median" | sort -g | tail -1)"
awk -v a="$core_m" -v b="$best_nginx" \
  'BEGIN {printf "goal core >= 0.70x the faster nginx: %.2fx, %s\n", a / b, (a / b >= 0.7 ? "met" : "MISSED")}'
if [[ -n "$own_core" && -f "$CORE_STDOUT" ]]; then
  echo "core wrote $(wc -l <"$CORE_STDOUT") request-log lines," \
    "nginx-w1 $(wc -l <"$BENCH_TMP/nginx-1/access.log") access-log lines"
fi
