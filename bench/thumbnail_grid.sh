#!/usr/bin/env bash
# The grid of first thumbnails a front end asks for at once, against vipsthumbnail run as many at a
# time as there are CPUs, side by side on the same files. COUNT (60) copies of a 24-megapixel JPEG
# (6000x4000, no EXIF thumbnail, made with vips); per round, alternating which side goes first:
#   service: a fresh folder of the copies (fresh paths, so fresh records) is included into one
#            running service, then cores_client.mjs asks for every first thumbnail, PARALLEL (16)
#            requests in flight; time from the first request to the last answer.
#   vips:    `xargs -P $(nproc) -n 1 vipsthumbnail -s 120` over the same copies (one image per
#            process), wall time of the whole xargs.
# Goal: service <= 1.0x vipsthumbnail (medians of ROUNDS). Under `taskset -c ...` both sides (and
# nproc) see only those CPUs: TASKSET="0,1" bench/thumbnail_grid.sh.
#   ROUNDS (3), COUNT (60), PARALLEL (16), TASKSET (none), E2E_DIR (../tests/e2e),
#   BUILD_DIR / CORE_BIN (lib.sh).
set -euo pipefail
if [[ -n "${TASKSET:-}" && -z "${UNDER_TASKSET:-}" ]]; then
  exec env UNDER_TASKSET=1 taskset -c "$TASKSET" bash "${BASH_SOURCE[0]}" "$@"
fi
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
need vips vipsthumbnail node xargs

ROUNDS="${ROUNDS:-3}"
COUNT="${COUNT:-60}"
PARALLEL="${PARALLEL:-16}"
E2E_DIR="$(cd "${E2E_DIR:-$BENCH_DIR/../tests/e2e}" && pwd)"
[[ -x "$CORE_BIN" ]] || { echo "no service binary at $CORE_BIN (see README.md)" >&2; exit 1; }
[[ -f "$E2E_DIR/gen/rpc_pb.js" && -d "$E2E_DIR/node_modules" ]] ||
  { echo "$E2E_DIR has no gen/ or node_modules: run the e2e suite once, or set E2E_DIR" >&2; exit 1; }
CPUS="$(nproc)"

IMG="$BENCH_TMP/img"
mkdir -p "$IMG"
echo "making a 6000x4000 JPEG ..." >&2
photo 6000 4000 "$IMG/big.v"
vips jpegsave "$IMG/big.v" "$IMG/photo.jpg" --Q 90 --strip
rm -f "$IMG/big.v"
photo_bytes="$(stat -c %s "$IMG/photo.jpg")"

# copies N: a fresh folder of COUNT copies of the photo.
copies() {
  local dir="$BENCH_TMP/copies$1" i
  mkdir -p "$dir"
  for ((i = 1; i <= COUNT; i++)); do cp "$IMG/photo.jpg" "$dir/photo$(printf %03d "$i").jpg"; done
  echo "$dir"
}

port="$(free_port)"
start_core "$port" "$BENCH_TMP/core-stdout.log"
base="http://127.0.0.1:$port"

service_round() {
  local dir out
  dir="$(copies "s$1")"
  cat "$dir"/* >/dev/null # both sides read from the page cache
  out="$(node "$BENCH_DIR/cores_client.mjs" thumbs "$base" "$E2E_DIR" "$dir" "$PARALLEL")"
  sed -n 's/^result //p' <<<"$out" >"$BENCH_TMP/service$1.json"
  jq -r '.ms | round / 1000' "$BENCH_TMP/service$1.json" >>"$BENCH_TMP/service.txt"
  rm -rf "$dir"
}
vips_round() {
  local dir start end
  dir="$(copies "v$1")"
  cat "$dir"/* >/dev/null
  mkdir -p "$dir/out"
  start="$(date +%s%N)"
  find "$dir" -maxdepth 1 -name '*.jpg' -print0 |
    xargs -0 -P "$CPUS" -n 1 vipsthumbnail -s 120 -o "$dir/out/%s.png" 2>/dev/null
  end="$(date +%s%N)"
  [[ "$(find "$dir/out" -name '*.png' | wc -l)" == "$COUNT" ]] || { echo "vipsthumbnail made too few" >&2; exit 1; }
  awk -v a="$start" -v b="$end" 'BEGIN {printf "%.3f\n", (b - a) / 1e9}' >>"$BENCH_TMP/vips.txt"
  rm -rf "$dir"
}

: >"$BENCH_TMP/service.txt"
: >"$BENCH_TMP/vips.txt"
load_start="$(cut -d' ' -f1-3 /proc/loadavg)"
for ((round = 1; round <= ROUNDS; round++)); do
  if ((round % 2)); then
    service_round "$round"
    vips_round "$round"
  else
    vips_round "$round"
    service_round "$round"
  fi
done

s_med="$(median <"$BENCH_TMP/service.txt")"
v_med="$(median <"$BENCH_TMP/vips.txt")"
echo "## First thumbnails of $COUNT JPEGs 6000x4000 ($photo_bytes B each, no EXIF thumbnail), $CPUS CPUs${TASKSET:+ (taskset -c $TASKSET)}"
echo "load average at start $load_start, at end $(cut -d' ' -f1-3 /proc/loadavg)"
echo "| side | command | per round (s) | median (s) | vs vipsthumbnail |"
echo "| --- | --- | --- | ---: | ---: |"
echo "| service | GET /image/:id/thumbnail, $PARALLEL in flight | $(paste -sd' ' "$BENCH_TMP/service.txt") | $s_med | $(ratio "$s_med" "$v_med") |"
echo "| vips | \`xargs -P $CPUS -n 1 vipsthumbnail -s 120\` | $(paste -sd' ' "$BENCH_TMP/vips.txt") | $v_med | 1.00 |"
for ((round = 1; round <= ROUNDS; round++)); do
  jq -r --arg r "$round" '"round \($r): service answers \(.png | to_entries | map("\(.value)x \(.key)") | join(", ")); per request median \(.each | sort | .[length / 2 | floor]) ms, max \(.each | max) ms"' \
    "$BENCH_TMP/service$round.json"
done
awk -v s="$s_med" -v v="$v_med" 'BEGIN {printf "goal service <= 1.0x vipsthumbnail: %.2fx, %s\n", s / v, (s <= v ? "met" : "MISSED")}'
