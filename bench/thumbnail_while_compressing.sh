#!/usr/bin/env bash
# A first thumbnail asked for while another image is compressed at length, against the same
# thumbnail on the quiet service, side by side in one run. Per round, on a fresh service with the
# encoders: cores_client.mjs (mode `during`) times the first thumbnail of a 24-megapixel JPEG
# (6000x4000, no EXIF thumbnail) while nothing runs, after one of a copy to warm the service up;
# then it compresses a 3000x2000 PNG into
# another folder with a target size of TARGET_SHARE (10) % of the PNG's bytes (a pixel-size search:
# many resizes and quantiser runs), and 1.5 s after that compression's start event the first
# thumbnail of a copy of the same JPEG, timed. The compression must still run when the thumbnail
# comes (its end event not yet sent), or the round does not count.
# Goal: busy thumbnail <= 3x the quiet one (medians of ROUNDS).
#   ROUNDS (3), TARGET_SHARE (10), TASKSET (none: e.g. "0,1" runs everything on those CPUs),
#   ENCODERS_DIR (../build/encoders), E2E_DIR (../tests/e2e), BUILD_DIR / CORE_BIN (lib.sh).
set -euo pipefail
if [[ -n "${TASKSET:-}" && -z "${UNDER_TASKSET:-}" ]]; then
  exec env UNDER_TASKSET=1 taskset -c "$TASKSET" bash "${BASH_SOURCE[0]}" "$@"
fi
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
need vips node jq

ROUNDS="${ROUNDS:-3}"
TARGET_SHARE="${TARGET_SHARE:-10}"
ENCODERS_DIR="$(cd "${ENCODERS_DIR:-$BENCH_DIR/../build/encoders}" && pwd)"
E2E_DIR="$(cd "${E2E_DIR:-$BENCH_DIR/../tests/e2e}" && pwd)"
[[ -x "$CORE_BIN" ]] || { echo "no service binary at $CORE_BIN (see README.md)" >&2; exit 1; }
[[ -f "$E2E_DIR/gen/rpc_pb.js" && -d "$E2E_DIR/node_modules" ]] ||
  { echo "$E2E_DIR has no gen/ or node_modules: run the e2e suite once, or set E2E_DIR" >&2; exit 1; }
[[ -x "$ENCODERS_DIR/pngquant-mod" ]] || { echo "no encoders in $ENCODERS_DIR" >&2; exit 1; }
export CORE_ENCODERS="$ENCODERS_DIR"

IMG="$BENCH_TMP/img"
mkdir -p "$IMG"
echo "making a 3000x2000 PNG and a 6000x4000 JPEG ..." >&2
photo 3000 2000 "$IMG/png.v"
vips pngsave "$IMG/png.v" "$IMG/big.png" --compression 6 --strip
photo 6000 4000 "$IMG/jpg.v"
vips jpegsave "$IMG/jpg.v" "$IMG/photo.jpg" --Q 90 --strip
rm -f "$IMG"/*.v
png_bytes="$(stat -c %s "$IMG/big.png")"
target=$((png_bytes * TARGET_SHARE / 100))

: >"$BENCH_TMP/quiet.txt"
: >"$BENCH_TMP/busy.txt"
notes=()
load_start="$(cut -d' ' -f1-3 /proc/loadavg)"
for ((round = 1; round <= ROUNDS; round++)); do
  dir="$BENCH_TMP/round$round"
  mkdir -p "$dir/quiet" "$dir/busy" "$dir/out"
  cp "$IMG/big.png" "$dir/big.png"
  cp "$IMG/photo.jpg" "$dir/quiet/1-warm-up.jpg"
  cp "$IMG/photo.jpg" "$dir/quiet/2-photo.jpg"
  cp "$IMG/photo.jpg" "$dir/busy/photo.jpg"
  rm -rf "$BENCH_TMP/cache"
  port="$(free_port)"
  start_core "$port" "$BENCH_TMP/core-stdout-$round.log"
  out="$(node "$BENCH_DIR/cores_client.mjs" during "http://127.0.0.1:$port" "$E2E_DIR" \
    "$dir/big.png" "$target" "$dir/quiet" "$dir/busy" "$dir/out")"
  kill "$CORE_PID" && wait "$CORE_PID" 2>/dev/null || true
  result="$(sed -n 's/^result //p' <<<"$out")"
  [[ -n "$result" ]] || { echo "no result: $out" >&2; exit 1; }
  running="$(jq -r '.compressionRunningWhenAnswered' <<<"$result")"
  notes+=("round $round: $(jq -r '"quiet \(.quiet.ms | floor) ms (\(.quiet.png)), during the compression \(.busy.ms | floor) ms (\(.busy.png)); compression \(.outcome) in \(.compressionMs / 1000 | floor) s, still running when the thumbnail came: \(.compressionRunningWhenAnswered)"' <<<"$result")")
  if [[ "$running" == true ]]; then
    jq -r '.quiet.ms' <<<"$result" >>"$BENCH_TMP/quiet.txt"
    jq -r '.busy.ms' <<<"$result" >>"$BENCH_TMP/busy.txt"
  fi
done

echo "## First thumbnail of a 6000x4000 JPEG while a 3000x2000 PNG ($png_bytes B) is compressed to $target B, $(nproc) CPUs${TASKSET:+ (taskset -c $TASKSET)}"
echo "load average at start $load_start, at end $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%s\n' "${notes[@]}"
counted="$(grep -c . "$BENCH_TMP/busy.txt" || true)"
if ((counted == 0)); then
  echo "no round counted: the compression had ended before the thumbnail came (raise TARGET_SHARE's difficulty)"
  exit 1
fi
q="$(median <"$BENCH_TMP/quiet.txt")"
b="$(median <"$BENCH_TMP/busy.txt")"
awk -v q="$q" -v b="$b" -v n="$counted" 'BEGIN {printf "median of %d rounds: quiet %.0f ms, during the compression %.0f ms: %.2fx; goal <= 3x: %s\n", n, q, b, b / q, (b <= 3 * q ? "met" : "MISSED")}'
