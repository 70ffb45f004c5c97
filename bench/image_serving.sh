#!/usr/bin/env bash
# GET /image/:id/original of a 1 MB image against nginx serving the same file, side by side:
# the targets take turns, round after round, with the same wrk settings; the table gives each
# target's median requests/s and its ratio to nginx. Goal: core >= 1.0x nginx with one worker
# (access log on), at 16 connections by default. Then the service's peak RSS while 8
# connections fetch a 1 MB and a 64 MB original (memory per request must not grow with the file).
#
# A run of the service with any socket error or answer other than 2xx fails the script instead of
# reporting a rate.
#
# Environment: ROUNDS (5), DURATION (5s), CONNECTIONS (16), THREADS (1), SERVER_CPUS (pin the
# service and nginx to these CPUs, e.g. "0,1" for two cores; wrk stays unpinned).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
need wrk nginx curl

ROUNDS="${ROUNDS:-5}"
DURATION="${DURATION:-5s}"
CONNECTIONS="${CONNECTIONS:-16}"
THREADS="${THREADS:-1}"

IMG="$BENCH_TMP/img"
mkdir -p "$IMG"
head -c 1048576 /dev/urandom >"$IMG/photo.jpg"
head -c 67108864 /dev/urandom >"$IMG/large.jpg"

# include PORT PATH: registers PATH with the service (a hand-framed gRPC-Web Include call).
include() {
  python3 - "$2" >"$BENCH_TMP/include.bin" <<'PY'
import struct, sys
p = sys.argv[1].encode()
msg = b"\x0a" + bytes([len(p)]) + p
sys.stdout.buffer.write(b"\x00" + struct.pack(">I", len(msg)) + msg)
PY
  curl -fs -o /dev/null -H "Content-Type: application/grpc-web+proto" \
    --data-binary @"$BENCH_TMP/include.bin" "http://127.0.0.1:$1/Service/Include"
}

CORE_PORT="$(free_port)"
start_core "$CORE_PORT" /dev/null
include "$CORE_PORT" "$IMG/photo.jpg"  # id 1
include "$CORE_PORT" "$IMG/large.jpg"  # id 2
nginx_1_port="$(free_port)"
start_nginx "$nginx_1_port" 1
cp "$IMG/photo.jpg" "$NGINX_DIR/www/photo.jpg"
nginx_auto_port="$(free_port)"
start_nginx "$nginx_auto_port" auto
cp "$IMG/photo.jpg" "$NGINX_DIR/www/photo.jpg"
chmod -R a+rX "$BENCH_TMP"

targets=(core nginx-w1 nginx-auto)
declare -A url=(
  [core]="http://127.0.0.1:$CORE_PORT/image/1/original"
  [nginx-w1]="http://127.0.0.1:$nginx_1_port/photo.jpg"
  [nginx-auto]="http://127.0.0.1:$nginx_auto_port/photo.jpg"
)
for target in "${targets[@]}"; do
  curl -fs "${url[$target]}" | cmp - "$IMG/photo.jpg" || { echo "$target serves other bytes" >&2; exit 1; }
done

declare -A rps_list=() errors=()
wrk_rounds "${targets[@]}"

echo "GET of a 1 MiB original, wrk -t$THREADS -c$CONNECTIONS -d$DURATION," \
  "$ROUNDS alternating rounds, servers on ${SERVER_CPUS:-any of $(nproc) CPUs}"
echo "(load $(cut -d' ' -f1-3 /proc/loadavg); nginx: default sendfile off, access log on)"
rps_table "${targets[@]}"
core_m="$(median <<<"${rps_list[core]}")"
best_nginx="$(printf '%s\n%s\n' "$nginx_median" "$nginx_auto_median" | sort -g | tail -1)"
echo "per-round core/nginx-w1 ratios: $(paste -d' ' <(grep . <<<"${rps_list[core]}") \
  <(grep . <<<"${rps_list[nginx-w1]}") | awk '{printf "%.2f ", $1 / $2}')"
awk -v a="$core_m" -v b="$nginx_median" \
  'BEGIN {printf "goal core >= 1.00x nginx-w1: %.2fx, %s\n", a / b, (a / b >= 1.0 ? "met" : "MISSED")}'
awk -v a="$core_m" -v b="$best_nginx" \
  'BEGIN {printf "(earlier goal, core >= 0.80x the faster nginx: %.2fx, %s)\n", a / b, (a / b >= 0.8 ? "met" : "MISSED")}'

# Peak RSS of a fresh service under 8 connections fetching each size for 5 s.
for id_size in "1:1 MiB" "2:64 MiB"; do
  id="${id_size%%:*}"
  kill "$CORE_PID" && wait "$CORE_PID" 2>/dev/null || true
  CORE_PORT="$(free_port)"
  start_core "$CORE_PORT" /dev/null
  include "$CORE_PORT" "$IMG/photo.jpg"
  include "$CORE_PORT" "$IMG/large.jpg"
  before="$(awk '/VmRSS/ {print $2}' "/proc/$CORE_PID/status")"
  # One wrk thread shares ~1.2 GB/s among 8 answers of 64 MiB: one may take longer than wrk's
  # default 2 s timeout without anything going wrong, so that limit is raised here.
  wrk -t1 -c8 -d5s --timeout 30s "http://127.0.0.1:$CORE_PORT/image/$id/original" |
    require_clean_run "8 connections on the original of ${id_size#*:}"
  peak="$(awk '/VmHWM/ {print $2}' "/proc/$CORE_PID/status")"
  echo "original of ${id_size#*:}: RSS ${before} kB before, peak ${peak} kB under 8 connections"
done
