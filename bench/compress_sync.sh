#!/usr/bin/env bash
# CompressSync against its encoder run directly, side by side in one run: a 12-megapixel JPEG, a
# 2-megapixel PNG and an animated GIF, made here with vips (and gifsicle for the animation).
# Wall time: hyperfine runs the encoder command line the service builds; a small node client
# times CompressSync calls (one keep-alive connection, like the front end) on the same file into
# another folder. ROUNDS rounds of one encoder run and one call each, in alternating order, so
# both sides see the same load on a shared machine; medians (and minima) over the rounds.
# Memory: the encoder's peak RSS (/usr/bin/time) against how far the service's own RSS rises
# during one call: a fresh service per image, warmed up with a small image of each format, its
# high-water mark reset to the current RSS through /proc/<pid>/clear_refs, then VmHWM after the
# call (the encoder is a child process and not counted there).
# Goal: the service adds at most 5 % wall time and at most the image's own size in memory.
#   ROUNDS (9), IMAGES (which of photo.jpg picture.png animation.gif, all by default),
#   ENCODERS_DIR (../build/encoders), BUILD_DIR / CORE_BIN (see lib.sh).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

ROUNDS="${ROUNDS:-9}"
IMAGES="${IMAGES:-photo.jpg picture.png animation.gif}"
ENCODERS_DIR="$(cd "${ENCODERS_DIR:-$BENCH_DIR/../build/encoders}" && pwd)"
need vips gifsicle hyperfine node jq curl
[[ -x /usr/bin/time ]] || { echo "missing /usr/bin/time (apt-get install time)" >&2; exit 1; }
[[ -x $CORE_BIN ]] || { echo "no service binary at $CORE_BIN (see README.md)" >&2; exit 1; }
for tool in cjpeg-mod pngquant-mod advpng advdef gifsicle; do
  [[ -x $ENCODERS_DIR/$tool ]] || { echo "missing encoder $ENCODERS_DIR/$tool" >&2; exit 1; }
done

IMG="$BENCH_TMP/img"
OUT="$BENCH_TMP/out"
mkdir -p "$IMG" "$OUT"

# --- Images (`photo` of lib.sh). ------------------------------------------------------------------
echo "making images ..." >&2
photo 4000 3000 "$IMG/big.v"
vips jpegsave "$IMG/big.v" "$IMG/photo.jpg" --Q 90 --strip
photo 1633 1225 "$IMG/mid.v"
vips pngsave "$IMG/mid.v" "$IMG/picture.png" --compression 6 --strip
photo 640 360 "$IMG/wide.v"
frames=()
for ((i = 0; i < 20; i++)); do
  vips crop "$IMG/wide.v" "$IMG/frame$i.v" $((i * 8)) 0 480 360
  vips gifsave "$IMG/frame$i.v" "$IMG/frame$i.gif" --strip
  frames+=("$IMG/frame$i.gif")
done
gifsicle --no-warnings --delay=8 --loopcount=forever "${frames[@]}" -o "$IMG/animation.gif"
rm -f "$IMG"/*.v "$IMG"/frame*.gif

# The PNG recompressor the service picks: advdef when the source has a colour chunk.
png_recompressor=advpng
if head -c 65536 "$IMG/picture.png" | grep -aq -e sRGB -e gAMA -e iCCP; then
  png_recompressor=advdef
fi

# --- The service, and a client that times CompressSync calls. ----------------------------------
cat >"$BENCH_TMP/client.mjs" <<'JS'
// node client.mjs PORT PATH OUTPUT_DIR N: N CompressSync calls in a row on one keep-alive
// connection; prints each call's wall time in seconds. The request is encoded by hand:
// CompressSyncRequest { path = 1; options = 2 { output_dir = 1 } }.
import http from "node:http";
const [port, file, outDir, n] = process.argv.slice(2);
const field = (number, bytes) => {
  const body = Buffer.from(bytes);
  const len = [];
  let v = body.length;
  do { len.push((v & 0x7f) | (v > 0x7f ? 0x80 : 0)); v >>>= 7; } while (v > 0);
  return Buffer.concat([Buffer.from([(number << 3) | 2, ...len]), body]);
};
const message = Buffer.concat([field(1, file), field(2, field(1, outDir))]);
const head = Buffer.alloc(5);
head.writeUInt32BE(message.length, 1);
const body = Buffer.concat([head, message]);
const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
const call = () =>
  new Promise((resolve, reject) => {
    const req = http.request({
      host: "127.0.0.1", port, method: "POST", path: "/Service/CompressSync", agent,
      headers: { "content-type": "application/grpc-web+proto", "content-length": body.length },
    });
    req.on("error", reject);
    req.on("response", (res) => {
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("end", () => resolve(Buffer.concat(chunks)));
    });
    req.end(body);
  });
for (let i = 0; i < Number(n); i++) {
  const start = process.hrtime.bigint();
  const answer = await call();
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  const trailer = answer.toString("latin1");
  if (!/grpc-status:\s*0\b/.test(trailer)) {
    console.error(`CompressSync failed: ${JSON.stringify(trailer.slice(-300))}`);
    process.exit(1);
  }
  console.log(seconds.toFixed(6));
}
agent.destroy();
JS

vips black "$IMG/small.v" 64 48 --bands 3
for ext in jpg png gif; do vips copy "$IMG/small.v" "$IMG/small.$ext"; done
rm -f "$IMG/small.v"

# start_service: a fresh service (sets PORT and CORE_PID) that has compressed a small image of
# each format, so that one-time costs (call threads, allocator arenas) are paid already.
start_service() {
  PORT="$(free_port)"
  mkdir -p "$BENCH_TMP/cache"
  "$CORE_BIN" -port "$PORT" -binDir "$ENCODERS_DIR" -cacheDir "$BENCH_TMP/cache" \
    >>"$BENCH_TMP/core.out" 2>>"$BENCH_TMP/core.err" &
  CORE_PID=$!
  BENCH_PIDS+=("$CORE_PID")
  wait_http "http://127.0.0.1:$PORT/info"
  local ext
  for ext in jpg png gif; do client "$IMG/small.$ext" 1 >/dev/null; done
}
stop_service() {
  kill "$CORE_PID"
  wait "$CORE_PID" 2>/dev/null || true
}
client() { node "$BENCH_TMP/client.mjs" "$PORT" "$1" "$OUT" "$2"; }

# --- Per image. ----------------------------------------------------------------------------------
E="$ENCODERS_DIR"
declare -A CMD
CMD[photo.jpg]="$E/cjpeg-mod -optimize -quant-baseline -quality 67 -sample 1x1 -quant-table 3"
CMD[photo.jpg]+=" $IMG/photo.jpg"
CMD[picture.png]="$E/pngquant-mod $IMG/picture.png --output=$OUT/direct.png --quality=10-98 -f"
CMD[picture.png]+=" && $E/$png_recompressor -z -3 $OUT/direct.png"
CMD[animation.gif]="$E/gifsicle -O5 --lossy=30 -o $OUT/direct.gif $IMG/animation.gif"

# encoder_once NAME: one hyperfine run of the encoder command line of image NAME.
encoder_once() {
  local opts=(--style none --runs 1 --export-json "$BENCH_TMP/h.json")
  if [[ $1 == *.jpg ]]; then
    opts+=(-N --output "$OUT/direct.jpg") # cjpeg writes to stdout; into a file, like the service
  elif [[ $1 == *.gif ]]; then
    opts+=(-N)
  fi # the PNG command line chains two tools through the shell (hyperfine subtracts its cost)
  hyperfine "${opts[@]}" "${CMD[$1]}" >/dev/null 2>>"$BENCH_TMP/hyperfine.err"
  jq -r '.results[0].times[]' "$BENCH_TMP/h.json" >>"$BENCH_TMP/enc.txt"
}

ROWS=()
MEMROWS=()
for name in $IMAGES; do
  src="$IMG/$name"
  size_b=$(stat -c %s "$src")
  dims=$(vipsheader -f width "$src")x$(vipsheader -f height "$src")
  frames_n=""
  [[ $name == *.gif ]] && frames_n=$(gifsicle --info "$src" | awk '/images/ {print $3; exit}')
  echo "== $name: $dims, $size_b bytes" >&2
  start_service

  # Memory first: the service's rise over its current RSS during one call.
  echo 5 >"/proc/$CORE_PID/clear_refs"
  before_kb=$(rss_kb "$CORE_PID")
  client "$src" 1 >/dev/null
  peak_kb=$(hwm_kb "$CORE_PID")
  rise_kb=$((peak_kb - before_kb))
  out_b=$(stat -c %s "$OUT/$name")
  # The encoder's own peak, each process of the command line on its own.
  enc_kb=0
  if [[ $name == *.png ]]; then
    /usr/bin/time -f %M -o "$BENCH_TMP/m1" "$E/pngquant-mod" "$src" "--output=$OUT/direct.png" \
      --quality=10-98 -f
    /usr/bin/time -f %M -o "$BENCH_TMP/m2" "$E/$png_recompressor" -z -3 "$OUT/direct.png" \
      >/dev/null
    enc_kb=$(printf '%s\n' "$(cat "$BENCH_TMP/m1")" "$(cat "$BENCH_TMP/m2")" | max_of)
  elif [[ $name == *.jpg ]]; then
    /usr/bin/time -f %M -o "$BENCH_TMP/m1" bash -c 'exec "$@" >/dev/null' _ ${CMD[$name]}
    enc_kb=$(cat "$BENCH_TMP/m1")
  else
    /usr/bin/time -f %M -o "$BENCH_TMP/m1" ${CMD[$name]} 2>/dev/null
    enc_kb=$(cat "$BENCH_TMP/m1")
  fi
  MEMROWS+=("$name|$size_b|$enc_kb|$before_kb|$peak_kb|$rise_kb|$out_b")

  # Wall time, taking turns.
  : >"$BENCH_TMP/svc.txt"
  : >"$BENCH_TMP/enc.txt"
  for ((r = 1; r <= ROUNDS; r++)); do
    if ((r % 2)); then
      encoder_once "$name"
      client "$src" 1 >>"$BENCH_TMP/svc.txt"
    else
      client "$src" 1 >>"$BENCH_TMP/svc.txt"
      encoder_once "$name"
    fi
  done
  stop_service
  enc_med=$(median <"$BENCH_TMP/enc.txt")
  svc_med=$(median <"$BENCH_TMP/svc.txt")
  enc_range="$(min_of <"$BENCH_TMP/enc.txt")|$(max_of <"$BENCH_TMP/enc.txt")"
  svc_range="$(min_of <"$BENCH_TMP/svc.txt")|$(max_of <"$BENCH_TMP/svc.txt")"
  pixels="$dims${frames_n:+, $frames_n frames}"
  ROWS+=("$name|$pixels|$size_b|$enc_med|$enc_range|$svc_med|$svc_range")
  echo "   encoder ${CMD[$name]}" >&2
done

# --- Report. -------------------------------------------------------------------------------------
verdict() { if (($1)); then echo met; else echo MISSED; fi; }
echo
echo "CompressSync vs its encoder: $ROUNDS alternating rounds, medians (core: $CORE_BIN)"
echo
echo "| image | pixels | bytes | encoder median | min | max | CompressSync median | min | max |" \
  "ratio of medians | ratio of minima | goal ≤ 1.05 (medians) |"
echo "| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | --- |"
ms() { awk -v s="$1" 'BEGIN {printf "%.0f ms", s * 1000}'; }
for row in "${ROWS[@]}"; do
  IFS='|' read -r name dims size emed emin emax smed smin smax <<<"$row"
  r=$(ratio "$smed" "$emed")
  ok=$(awk -v r="$r" 'BEGIN {print (r <= 1.05)}')
  echo "| $name | $dims | $size | $(ms "$emed") | $(ms "$emin") | $(ms "$emax") | $(ms "$smed")" \
    "| $(ms "$smin") | $(ms "$smax") | ${r}× | $(ratio "$smin" "$emin")× | $(verdict "$ok") |"
done
echo
echo "| image | bytes | encoder peak RSS | core RSS before | core VmHWM in the call | core rise |" \
  "goal: rise ≤ image bytes | result bytes |"
echo "| --- | ---: | ---: | ---: | ---: | ---: | --- | ---: |"
for row in "${MEMROWS[@]}"; do
  IFS='|' read -r name size enc before peak rise out <<<"$row"
  ok=$(awk -v r="$rise" -v s="$size" 'BEGIN {print (r * 1024 <= s)}')
  echo "| $name | $size | $enc kB | $before kB | $peak kB | $rise kB | $(verdict "$ok") | $out |"
done
echo
echo "PNG recompressor: $png_recompressor. Encoder command lines:"
for name in $IMAGES; do echo "  ${CMD[$name]}"; done
