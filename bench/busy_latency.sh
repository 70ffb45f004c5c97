#!/usr/bin/env bash
# GET /info latency of a service that is busy with what a front end asks of it at once, against
# the same wrk on the same process while it is quiet. Per round, on a fresh service (fresh cache):
#   1. set-up: the images are included (busy_load.mjs, with the e2e suite's generated client);
#   2. quiet: `wrk --latency -tTHREADS -cCONNECTIONS -dDURATION /info`;
#   3. busy: busy_load.mjs starts, at once, a Compress of two 24-megapixel JPEGs (6000x4000,
#      into another folder), an Include of a folder of TREE_FILES (100,000) empty files with image
#      names (100 folders), and the first thumbnails of THUMBS (20) 24-megapixel JPEGs; the same
#      wrk runs meanwhile. The service's stdout (its request log and task lines) goes to a file.
# The table gives p50/p99 per round, medians over the rounds, how much of the wrk window each
# activity overlapped, and how long the service's threads ran and waited for a CPU during each wrk
# (/proc/<pid>/task/*/schedstat). Goal: busy p99 <= 20 ms (median of the rounds).
#
# Environment: ROUNDS (3), DURATION (10s), CONNECTIONS (4), THREADS (1), TREE_FILES (100000),
#   THUMBS (20), THUMB_PARALLEL (6), ENCODERS_DIR (../build/encoders), E2E_DIR (../tests/e2e,
#   which needs its node_modules and gen/: run the e2e suite once), BUILD_DIR / CORE_BIN (lib.sh).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
need wrk node curl vips jq find

ROUNDS="${ROUNDS:-3}"
DURATION="${DURATION:-10s}"
CONNECTIONS="${CONNECTIONS:-4}"
THREADS="${THREADS:-1}"
TREE_FILES="${TREE_FILES:-100000}"
THUMBS="${THUMBS:-20}"
export THUMB_PARALLEL="${THUMB_PARALLEL:-6}"
ENCODERS_DIR="$(cd "${ENCODERS_DIR:-$BENCH_DIR/../build/encoders}" && pwd)"
E2E_DIR="$(cd "${E2E_DIR:-$BENCH_DIR/../tests/e2e}" && pwd)"
[[ -x "$CORE_BIN" ]] || { echo "no service binary at $CORE_BIN (see README.md)" >&2; exit 1; }
[[ -f "$E2E_DIR/gen/rpc_pb.js" && -d "$E2E_DIR/node_modules" ]] ||
  { echo "$E2E_DIR has no gen/ or node_modules: run the e2e suite once, or set E2E_DIR" >&2; exit 1; }
[[ -x "$ENCODERS_DIR/cjpeg-mod" ]] || { echo "no encoders in $ENCODERS_DIR" >&2; exit 1; }
export CORE_ENCODERS="$ENCODERS_DIR"

# ---- the images and the tree, made once
IMG="$BENCH_TMP/img"
mkdir -p "$IMG"
echo "making a 6000x4000 JPEG and a tree of $TREE_FILES files ..." >&2
photo 6000 4000 "$IMG/big.v"
vips jpegsave "$IMG/big.v" "$IMG/photo.jpg" --Q 90 --strip
rm -f "$IMG/big.v"
photo_bytes="$(stat -c %s "$IMG/photo.jpg")"
TREE="$BENCH_TMP/tree"
python3 - "$TREE" "$TREE_FILES" <<'PY'
import os, sys
tree, total = sys.argv[1], int(sys.argv[2])
exts = [".jpg", ".png", ".gif", ".jpeg", ".JPG"]
per = 1000
for i in range(total):
    folder = os.path.join(tree, f"folder{i // per:03d}")
    if i % per == 0:
        os.makedirs(folder, exist_ok=True)
    open(os.path.join(folder, f"file{i % per:04d}{exts[i % len(exts)]}"), "wb").close()
PY
tree_found="$(find "$TREE" -type f \( -iname '*.jpg' -o -iname '*.jpeg' -o -iname '*.png' -o -iname '*.gif' \) | wc -l)"

# round_dir N: a work folder for busy_load.mjs with fresh copies (fresh paths, so fresh records).
round_dir() {
  local dir="$BENCH_TMP/round$1" i
  mkdir -p "$dir/big" "$dir/thumbs"
  cp "$IMG/photo.jpg" "$dir/big/first.jpg"
  cp "$IMG/photo.jpg" "$dir/big/second.jpg"
  for ((i = 1; i <= THUMBS; i++)); do cp "$IMG/photo.jpg" "$dir/thumbs/thumb$(printf %02d "$i").jpg"; done
  echo "$dir"
}

# wrk_latency URL: prints "requests/s p50_us p99_us max_us errors" of one wrk run.
wrk_latency() {
  local report
  report="$(wrk --latency -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" "$1")"
  printf '%s %s %s %s %s\n' "$(wrk_rps <<<"$report")" "$(wrk_percentile 50 <<<"$report")" \
    "$(wrk_percentile 99 <<<"$report")" \
    "$(awk '$1 == "Latency" && NF >= 4 {v = $4; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
           printf "%.0f", v * (u == "us" ? 1 : u == "ms" ? 1000 : 1000000)}' <<<"$report")" \
    "$(wrk_errors <<<"$report")"
}
now_ms() { date +%s%3N; }
# sched_snapshot PID: "tid on-cpu-ns waiting-ns" per thread (/proc/PID/task/*/schedstat: time on a
# CPU, time runnable but waiting for one).
sched_snapshot() {
  local t
  for t in /proc/"$1"/task/*; do
    [[ -r "$t/schedstat" ]] && echo "${t##*/} $(cut -d' ' -f1-2 "$t/schedstat")"
  done 2>/dev/null
}
# sched_delta BEFORE AFTER EARLY: on-CPU and waiting seconds between two snapshots, for the threads
# listed in EARLY (those that existed before the quiet wrk: the io threads, the scheduler, the
# dispatcher and the call threads of the set-up) and for the others (file pool, workers, more call
# threads).
sched_delta() {
  awk -v early="$3" 'BEGIN {n = split(early, e, " "); for (i = 1; i <= n; i++) isEarly[e[i]] = 1}
    FNR == NR {cpu[$1] = $2; wait[$1] = $3; next}
    {k = ($1 in isEarly) ? "early" : "later"; c[k] += $2 - cpu[$1]; w[k] += $3 - wait[$1]}
    END {printf "threads from before the quiet run: %.2f s on CPU, %.2f s runnable but waiting; threads started later: %.2f s on CPU, %.2f s waiting",
      c["early"] / 1e9, w["early"] / 1e9, c["later"] / 1e9, w["later"] / 1e9}' <(echo "$1") <(echo "$2")
}

rows=()
notes=()
quiet_p99=() busy_p99=() quiet_p50=() busy_p50=()
load_start="$(cut -d' ' -f1-3 /proc/loadavg)"
for ((round = 1; round <= ROUNDS; round++)); do
  dir="$(round_dir "$round")"
  rm -rf "$BENCH_TMP/cache"
  port="$(free_port)"
  start_core "$port" "$BENCH_TMP/core-stdout-$round.log"
  url="http://127.0.0.1:$port/info"

  mkfifo "$dir/go"
  node "$BENCH_DIR/busy_load.mjs" "http://127.0.0.1:$port" "$E2E_DIR" "$dir" "$TREE" <"$dir/go" >"$dir/load.log" 2>&1 &
  load_pid=$!
  BENCH_PIDS+=("$load_pid")
  exec 3>"$dir/go"
  for ((i = 0; i < 600; i++)); do
    grep -q '^ready' "$dir/load.log" && break
    kill -0 "$load_pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -q '^ready' "$dir/load.log" || { echo "busy_load.mjs did not get ready:" >&2; cat "$dir/load.log" >&2; exit 1; }

  early="$(ls /proc/"$CORE_PID"/task | tr '\n' ' ')"
  snap_a="$(sched_snapshot "$CORE_PID")"
  read -r q_rps q_p50 q_p99 q_max q_err < <(wrk_latency "$url")
  quiet_sched="$(sched_delta "$snap_a" "$(sched_snapshot "$CORE_PID")" "$early")"
  sleep 1

  echo go >&3
  exec 3>&-
  for ((i = 0; i < 100; i++)); do grep -q '^busy' "$dir/load.log" && break; sleep 0.05; done
  wrk_start="$(now_ms)"
  snap_a="$(sched_snapshot "$CORE_PID")"
  read -r b_rps b_p50 b_p99 b_max b_err < <(wrk_latency "$url")
  busy_sched="$(sched_delta "$snap_a" "$(sched_snapshot "$CORE_PID")" "$early")"
  wrk_end="$(now_ms)"
  core_cpu_ticks="$(awk '{print $14 + $15}' "/proc/$CORE_PID/stat")"
  wait "$load_pid" || { echo "busy_load.mjs failed:" >&2; cat "$dir/load.log" >&2; exit 1; }
  result="$(sed -n 's/^result //p' "$dir/load.log")"
  [[ -n "$result" ]] || { echo "no result from busy_load.mjs:" >&2; cat "$dir/load.log" >&2; exit 1; }
  kill "$CORE_PID" && wait "$CORE_PID" 2>/dev/null || true

  quiet_p50+=("$q_p50") quiet_p99+=("$q_p99") busy_p50+=("$b_p50") busy_p99+=("$b_p99")
  # Overlap of an activity [s, e] with the wrk window, in seconds.
  overlap() {
    jq -r --argjson ws "$wrk_start" --argjson we "$wrk_end" "$1"' |
      ([.end, $we] | min) - ([.start, $ws] | max) | if . < 0 then 0 else . end | . / 1000 | tostring' \
      <<<"$result" | cut -c1-5
  }
  rows+=("$(printf '%5d %9.0f %8s %8s %9s %4s  %9.0f %8s %8s %9s %4s' "$round" "$q_rps" "$q_p50" "$q_p99" "$q_max" \
    "$q_err" "$b_rps" "$b_p50" "$b_p99" "$b_max" "$b_err")")
  inc="$(jq -r '.include | "\(.images) records (included \(.included), \(.messages) messages) in \((.end - .start) / 1000) s"' <<<"$result")"
  th="$(jq -r '.thumbnails | [.each[].ms] | sort | "\(length) in " +
    "median \(.[length / 2 | floor] | floor) ms, max \(.[-1] | floor) ms"' <<<"$result")"
  th_ok="$(jq -r '[.thumbnails.each[] | select(.status == 200) | .png] | group_by(.) |
    map("\(length)x \(.[0] // "not PNG")") | join(", ")' <<<"$result")"
  th_span="$(jq -r '.thumbnails | (.end - .start) / 1000' <<<"$result")"
  co="$(jq -r '[.compress[] | "\(.outcome) \(.size) B in \(if .end and .start then ((.end - .start) / 1000 | tostring) + " s" else "?" end)"] | join("; ")' <<<"$result")"
  go="$(jq -r .go <<<"$result")"
  notes+=("round $round (load $(cut -d' ' -f1 /proc/loadavg); wrk window $((wrk_end - wrk_start)) ms, from $((wrk_start - go)) ms after go):")
  notes+=("  include: $inc; overlap with wrk $(overlap '.include') s")
  notes+=("  thumbnails: $th (all done $th_span s after they started; answers: $th_ok); overlap $(overlap '.thumbnails') s")
  co_overlap="$(jq -r --argjson ws "$wrk_start" --argjson we "$wrk_end" '([.compress[].start] | min) as $s |
    ([.compress[].end] | max) as $e | (([$e, $we] | min) - ([$s, $ws] | max)) / 1000' <<<"$result")"
  notes+=("  compress: $co; last ended $(jq -r '(([.compress[].end] | max) - .go) / 1000' <<<"$result") s after go; overlap $co_overlap s")
  notes+=("  during the quiet wrk: $quiet_sched")
  notes+=("  during the busy wrk: $busy_sched")
  notes+=("  service CPU (user + system, since its start) when the busy wrk ended: $(awk -v t="$core_cpu_ticks" \
    -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.2f s", t / hz}')")
done

echo "GET /info latency, wrk --latency -t$THREADS -c$CONNECTIONS -d$DURATION; quiet, then busy, on a fresh service per round"
echo "busy: Compress of 2 JPEGs 6000x4000 ($photo_bytes B each), Include of $tree_found files" \
  "(find counts $tree_found image names), $THUMBS first thumbnails of the same JPEG ($THUMB_PARALLEL at a time)"
echo "load at start $load_start, at end $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) CPUs; latencies in us"
printf '%5s %9s %8s %8s %9s %4s  %9s %8s %8s %9s %4s\n' round "quiet r/s" p50 p99 max err "busy r/s" p50 p99 max err
printf '%s\n' "${rows[@]}"
qp50="$(printf '%s\n' "${quiet_p50[@]}" | median)"
qp99="$(printf '%s\n' "${quiet_p99[@]}" | median)"
bp50="$(printf '%s\n' "${busy_p50[@]}" | median)"
bp99="$(printf '%s\n' "${busy_p99[@]}" | median)"
printf 'median  quiet p50 %s us, p99 %s us; busy p50 %s us, p99 %s us (busy/quiet p99 %sx)\n' \
  "$qp50" "$qp99" "$bp50" "$bp99" "$(ratio "$bp99" "$qp99")"
printf '%s\n' "${notes[@]}"
awk -v p="$bp99" 'BEGIN {printf "goal busy p99 <= 20 ms: %.2f ms, %s\n", p / 1000, (p <= 20000 ? "met" : "MISSED")}'
