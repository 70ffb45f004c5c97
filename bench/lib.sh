# Helpers shared by the benchmark scripts (sourced, not run). Every process a script starts is
# recorded by pid and stopped by that pid on exit.

BENCH_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
BUILD_DIR="${BUILD_DIR:-$BENCH_DIR/../build-bench}"
CORE_BIN="${CORE_BIN:-$BUILD_DIR/core}"

BENCH_PIDS=()
BENCH_TMP="$(mktemp -d /tmp/bench.XXXXXX)"
chmod 755 "$BENCH_TMP"  # nginx workers run as nobody and read files below it

bench_cleanup() {
  local pid
  for pid in "${BENCH_PIDS[@]}"; do
    kill "$pid" 2>/dev/null || continue
    wait "$pid" 2>/dev/null || true  # a service stopped by SIGTERM reports 143
  done
  rm -rf "$BENCH_TMP"
}
trap bench_cleanup EXIT

need() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || {
      echo "missing tool: $tool (scripts/install_deps.sh --bench installs the benchmark tools)" >&2
      exit 1
    }
  done
}

# A loopback port nothing answers on right now, below the kernel's range of ephemeral ports (a
# port in that range may be the local end of some client's connection, and binding it fails).
free_port() {
  local port low
  low="$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)"
  ((low > 12000)) || low=32768
  while :; do
    port=$((10000 + RANDOM % (low - 10000)))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
}

# wait_http URL [PID]: polls until the URL answers 200 (10 s at most, or until PID is gone).
wait_http() {
  local i
  for ((i = 0; i < 1000; i++)); do
    curl -fs -o /dev/null "$1" && return 0
    if [[ -n "${2:-}" ]] && ! kill -0 "$2" 2>/dev/null; then
      echo "no answer from $1: process $2 has ended" >&2
      return 1
    fi
    sleep 0.01
  done
  echo "no answer from $1" >&2
  return 1
}

# SERVER_CPUS (a taskset list such as "0,1"; empty: any CPU) pins the servers a script starts,
# the service and nginx alike; the load generators stay unpinned. SERVER_PIN is the command prefix
# that does it (taskset execs the server, so $! stays the server's pid).
SERVER_PIN=()
[[ -z "${SERVER_CPUS:-}" ]] || SERVER_PIN=(taskset -c "$SERVER_CPUS")

# start_core PORT STDOUT_TARGET: starts the service (encoders from CORE_ENCODERS, /tmp by default:
# none); sets CORE_PID.
start_core() {
  mkdir -p "$BENCH_TMP/cache"
  "${SERVER_PIN[@]}" "$CORE_BIN" -port "$1" -binDir "${CORE_ENCODERS:-/tmp}" \
    -cacheDir "$BENCH_TMP/cache" >"$2" 2>>"$BENCH_TMP/core.err" &
  CORE_PID=$!
  BENCH_PIDS+=("$CORE_PID")
  wait_http "http://127.0.0.1:$1/info" "$CORE_PID" || {
    [[ ! -f "$2" ]] || tail -3 "$2" >&2
    tail -3 "$BENCH_TMP/core.err" >&2
    return 1
  }
}

# start_nginx PORT WORKERS: nginx serving the 12-byte {"ack":true} at /info with an access log
# in a file; sets NGINX_PID and NGINX_DIR.
start_nginx() {
  NGINX_DIR="$BENCH_TMP/nginx-$2"
  mkdir -p "$NGINX_DIR/www" "$NGINX_DIR/tmp"
  printf '{"ack":true}' >"$NGINX_DIR/www/info"
  chmod -R a+rX "$NGINX_DIR"
  cat >"$NGINX_DIR/nginx.conf" <<CONF
worker_processes $2;
pid $NGINX_DIR/nginx.pid;
error_log $NGINX_DIR/error.log warn;
events { worker_connections 1024; }
http {
  access_log $NGINX_DIR/access.log;
  client_body_temp_path $NGINX_DIR/tmp/body;
  proxy_temp_path $NGINX_DIR/tmp/proxy;
  fastcgi_temp_path $NGINX_DIR/tmp/fastcgi;
  uwsgi_temp_path $NGINX_DIR/tmp/uwsgi;
  scgi_temp_path $NGINX_DIR/tmp/scgi;
  # wrk keeps its connections open; the stock limit of 1000 requests would make nginx alone reconnect.
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$1;
    root $NGINX_DIR/www;
    location = /info { default_type application/json; }
  }
}
CONF
  "${SERVER_PIN[@]}" nginx -p "$NGINX_DIR" -c "$NGINX_DIR/nginx.conf" -g 'daemon off;' \
    2>>"$NGINX_DIR/error.log" &
  NGINX_PID=$!
  BENCH_PIDS+=("$NGINX_PID")
  wait_http "http://127.0.0.1:$1/info"
}

# rss_kb PID: resident set size (VmRSS) in kB.
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
hwm_kb() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }
threads_of() { awk '/^Threads:/ {print $2}' "/proc/$1/status"; }
# fd_count PID: open descriptors of a process (its sockets, files, pipes).
fd_count() { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }
# raise_nofile: this shell's (and its children's) soft descriptor limit up to the hard one.
raise_nofile() { ulimit -n "$(ulimit -Hn)"; }

# The wrk output helpers read a saved wrk report on stdin.
wrk_rps() { awk '/^Requests\/sec:/ {print $2}'; }
# Non-2xx answers plus socket errors; 0 when the run was clean.
wrk_errors() {
  awk '/Non-2xx/ {n += $NF} /Socket errors/ {gsub(/[^0-9 ]/, " "); for (i = 1; i <= NF; i++) n += $i}
       END {print n + 0}'
}
# require_clean_run WHAT: fails the script when the wrk report on stdin has a socket error
# (connect, read, write, timeout) or an answer other than 2xx: the service dropped or broke
# connections, and a rate measured so means nothing.
require_clean_run() {
  local report
  report="$(cat)"
  if (($(wrk_errors <<<"$report") > 0)); then
    echo "$1: the service's run was not clean, no rate reported:" >&2
    grep -E 'Socket errors|Non-2xx' <<<"$report" >&2
    exit 1
  fi
}
# wrk_percentile P: the P% line of --latency output, in microseconds.
wrk_percentile() {
  awk -v p="$1%" '$1 == p && NF == 2 {
      v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v)
      f = unit == "us" ? 1 : unit == "ms" ? 1000 : unit == "s" ? 1000000 : 0
      printf "%.0f\n", v * f }'
}

# median of the numbers on stdin (one per line).
median() {
  grep . | sort -g | awk '{v[NR] = $1} END {if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2];
                          else print (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}
min_of() { grep . | sort -g | head -1; }
max_of() { grep . | sort -g | tail -1; }
# ratio A B: A / B with two decimals.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

# wrk_rounds TARGET...: ROUNDS alternating rounds of wrk -tTHREADS -cCONNECTIONS -dDURATION over
# the targets' URLs (the associative array `url`); fills the associative arrays `rps_list`
# (one requests/s value per line per target) and `errors` (summed), which the caller declares.
# A round of the target `core` (the service) with any error, or after which the service it started
# (CORE_PID) is gone, ends the script.
wrk_rounds() {
  local round target report
  for ((round = 1; round <= ROUNDS; round++)); do
    for target in "$@"; do
      report="$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" "${url[$target]}")" || {
        echo "round $round of $target: wrk failed" >&2
        exit 1
      }
      if [[ "$target" == core ]]; then
        require_clean_run "round $round of $target" <<<"$report"
        if [[ -n "${CORE_PID:-}" ]] && ! kill -0 "$CORE_PID" 2>/dev/null; then
          echo "round $round of $target: the service has ended" >&2
          exit 1
        fi
      fi
      rps_list[$target]+="$(wrk_rps <<<"$report")"$'\n'
      errors[$target]=$((${errors[$target]:-0} + $(wrk_errors <<<"$report")))
    done
  done
}

# rps_table TARGET...: the table of wrk_rounds' results: median, min, max requests/s, errors and
# the ratios to nginx-w1 and nginx-auto (both must be among the targets); sets `nginx_median`
# and `nginx_auto_median`.
rps_table() {
  local target values m
  nginx_median="$(median <<<"${rps_list[nginx-w1]}")"
  nginx_auto_median="$(median <<<"${rps_list[nginx-auto]}")"
  printf '%-12s %12s %12s %12s %8s  %s\n' target "median req/s" "min" "max" errors \
    "vs nginx-w1 / vs nginx-auto"
  for target in "$@"; do
    values="${rps_list[$target]}"
    m="$(median <<<"$values")"
    printf '%-12s %12.0f %12.0f %12.0f %8d  %sx / %sx\n' "$target" "$m" "$(min_of <<<"$values")" \
      "$(max_of <<<"$values")" "${errors[$target]}" "$(ratio "$m" "$nginx_median")" \
      "$(ratio "$m" "$nginx_auto_median")"
  done
}

# photo W H OUT.v: an 8-bit RGB image in vips format made with vips (needs $IMG): smooth colour
# blobs (upscaled noise) plus fine grain, like a photo's texture.
photo() {
  local w=$1 h=$2 t="$IMG/tmp" b
  mkdir -p "$t"
  for b in 1 2 3; do
    vips gaussnoise "$t/n$b.v" $(((w + 9) / 10)) $(((h + 9) / 10)) --sigma 50 --seed "$b"
    vips resize "$t/n$b.v" "$t/r$b.v" 10 --kernel cubic
  done
  vips bandjoin "$t/r1.v $t/r2.v $t/r3.v" "$t/rgb.v"
  vips crop "$t/rgb.v" "$t/crop.v" 0 0 "$w" "$h"
  vips gaussnoise "$t/grain.v" "$w" "$h" --sigma 3 --mean 0 --seed 4
  vips add "$t/crop.v" "$t/grain.v" "$t/sum.v"
  vips cast "$t/sum.v" "$3" uchar
  rm -rf "$t"
}

# photo_pair: $IMG/photo.jpg (6000x4000, quality 90, 24 MP) and $IMG/picture.png (4000x3000,
# compression 6, 12 MP), both made by `photo`.
photo_pair() {
  echo "making images ..." >&2
  photo 6000 4000 "$IMG/big.v"
  vips jpegsave "$IMG/big.v" "$IMG/photo.jpg" --Q 90 --strip
  photo 4000 3000 "$IMG/mid.v"
  vips pngsave "$IMG/mid.v" "$IMG/picture.png" --compression 6 --strip
  rm -f "$IMG"/*.v
}
