#!/usr/bin/env bash
# The target-size search of CompressSync over a small corpus made here with vips: JPEGs and PNGs
# of 0.5 to 12 megapixels. Each image is first compressed without a target (its plain size), then
# searched for 30 %, 50 % and 80 % of that size (pixel-size search); a few JPEGs are also searched
# at a fixed width and height for 50 %, 65 % and 80 % of their plain size at that pixel size
# (quality search). Per search: the result size, whether it landed in the band the service aims
# at, the number of trials (counted from the progress lines the service prints on its stdout) and
# the call's wall time. Summary: medians of trials and time, and how many searches landed.
#   TARGETS ("30 50 80", per cent of the plain size), QUALITY_TARGETS ("50 65 80"), CORPUS (a
#   subset of the image names below, empty for none), QUALITY_CASES (NAME:WIDTH:HEIGHT list,
#   empty for none), ENCODERS_DIR (../build/encoders), BUILD_DIR / CORE_BIN (see lib.sh).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

TARGETS="${TARGETS:-30 50 80}"
QUALITY_TARGETS="${QUALITY_TARGETS:-50 65 80}"
ENCODERS_DIR="$(cd "${ENCODERS_DIR:-$BENCH_DIR/../build/encoders}" && pwd)"
need vips vipsheader node curl
[[ -x $CORE_BIN ]] || { echo "no service binary at $CORE_BIN (see README.md)" >&2; exit 1; }
for tool in cjpeg-mod pngquant-mod advpng advdef gifsicle; do
  [[ -x $ENCODERS_DIR/$tool ]] || { echo "missing encoder $ENCODERS_DIR/$tool" >&2; exit 1; }
done

IMG="$BENCH_TMP/img"
OUT="$BENCH_TMP/out"
mkdir -p "$IMG" "$OUT"

# --- Images. -------------------------------------------------------------------------------------
# blobs W H CELL SEED OUT.v: one band of smooth blobs (noise upscaled CELL times), W x H.
blobs() {
  local t="$IMG/tmp$4"
  mkdir -p "$t"
  vips gaussnoise "$t/n.v" $((($1 + $3 - 1) / $3)) $((($2 + $3 - 1) / $3)) --sigma 50 --seed "$4"
  vips resize "$t/n.v" "$t/r.v" "$3" --kernel cubic
  vips crop "$t/r.v" "$5" 0 0 "$1" "$2"
  rm -rf "$t"
}
# blob_photo W H OUT.v: an 8-bit RGB image (not lib.sh's `photo`: these images keep the figures in
# README.md comparable), colour blobs plus fine grain, like a photo's texture.
blob_photo() {
  local w=$1 h=$2 t="$IMG/tmp"
  mkdir -p "$t"
  blobs "$w" "$h" 10 1 "$t/r1.v"
  blobs "$w" "$h" 10 2 "$t/r2.v"
  blobs "$w" "$h" 10 3 "$t/r3.v"
  vips bandjoin "$t/r1.v $t/r2.v $t/r3.v" "$t/rgb.v"
  vips gaussnoise "$t/grain.v" "$w" "$h" --sigma 3 --mean 0 --seed 4
  vips add "$t/rgb.v" "$t/grain.v" "$t/sum.v"
  vips cast "$t/sum.v" "$3" uchar
  rm -rf "$t"
}
# graphic W H OUT.v: flat RGB blocks of 50 px, like a chart or a screenshot (few colours).
graphic() {
  local t="$IMG/tmp" b
  mkdir -p "$t"
  for b in 1 2 3; do
    vips gaussnoise "$t/n$b.v" $(($1 / 50)) $(($2 / 50)) --sigma 80 --seed $((b + 10))
    vips resize "$t/n$b.v" "$t/r$b.v" 50 --kernel nearest
  done
  vips bandjoin "$t/r1.v $t/r2.v $t/r3.v" "$t/rgb.v"
  vips cast "$t/rgb.v" "$3" uchar
  rm -rf "$t"
}

echo "making images ..." >&2
# name, then how it is made. Sizes: 0.5, 1, 2, 5 and 12 megapixels.
blob_photo 816 612 "$IMG/a.v" && vips jpegsave "$IMG/a.v" "$IMG/j0.5mp.jpg" --Q 90 --strip
blob_photo 1224 816 "$IMG/a.v" && vips jpegsave "$IMG/a.v" "$IMG/j1mp.jpg" --Q 95 --strip
blob_photo 1633 1225 "$IMG/a.v" && vips jpegsave "$IMG/a.v" "$IMG/j2mp.jpg" --Q 90 --strip
blob_photo 2736 1824 "$IMG/a.v" && vips jpegsave "$IMG/a.v" "$IMG/j5mp.jpg" --Q 85 --strip
blob_photo 4000 3000 "$IMG/a.v" && vips jpegsave "$IMG/a.v" "$IMG/j12mp.jpg" --Q 90 --strip
blob_photo 816 612 "$IMG/a.v" && vips pngsave "$IMG/a.v" "$IMG/p0.5mp.png" --compression 6 --strip
blob_photo 1224 816 "$IMG/a.v" && vips pngsave "$IMG/a.v" "$IMG/p1mp.png" --compression 6 --strip
blob_photo 1633 1225 "$IMG/a.v" && vips pngsave "$IMG/a.v" "$IMG/p2mp.png" --compression 6 --strip
blob_photo 800 600 "$IMG/a.v" && blobs 800 600 40 9 "$IMG/al.v"
vips cast "$IMG/al.v" "$IMG/a8.v" uchar
vips bandjoin "$IMG/a.v $IMG/a8.v" "$IMG/rgba.v"
vips pngsave "$IMG/rgba.v" "$IMG/p0.5mp-alpha.png" --compression 6 --strip
graphic 1200 900 "$IMG/a.v" && vips pngsave "$IMG/a.v" "$IMG/p1mp-flat.png" --compression 6 --strip
rm -f "$IMG"/*.v
ALL="j0.5mp.jpg j1mp.jpg j2mp.jpg j5mp.jpg j12mp.jpg p0.5mp.png p1mp.png p2mp.png"
ALL+=" p0.5mp-alpha.png p1mp-flat.png"
CORPUS="${CORPUS-$ALL}"
# JPEGs searched by quality at a fixed pixel size: name:width:height.
QUALITY_CASES="${QUALITY_CASES-j2mp.jpg:1224:918 j5mp.jpg:1368:912 j12mp.jpg:2000:1500}"

vips black "$IMG/small.v" 64 48 --bands 3
for ext in jpg png; do vips copy "$IMG/small.v" "$IMG/small.$ext"; done
rm -f "$IMG/small.v"

# --- The service. --------------------------------------------------------------------------------
PORT="$(free_port)"
mkdir -p "$BENCH_TMP/cache"
"$CORE_BIN" -port "$PORT" -binDir "$ENCODERS_DIR" -cacheDir "$BENCH_TMP/cache" \
  >"$BENCH_TMP/core.out" 2>"$BENCH_TMP/core.err" &
CORE_PID=$!
BENCH_PIDS+=("$CORE_PID")
wait_http "http://127.0.0.1:$PORT/info"

# call PATH [TARGET [W H]]: one CompressSync; sets SECONDS_, STATUS, SIZE, ERR and CALL_OUT (the
# service's stdout lines printed during the call).
call() {
  local before answer
  before=$(wc -l <"$BENCH_TMP/core.out")
  answer=$(node "$BENCH_DIR/target_size_client.mjs" "$PORT" "$1" "$OUT" "${2:-0}" "${3:-0}" \
    "${4:-0}")
  read -r SECONDS_ STATUS SIZE ERR <<<"$answer"
  CALL_OUT=$(tail -n +$((before + 1)) "$BENCH_TMP/core.out")
}
for ext in jpg png; do call "$IMG/small.$ext"; done # warm-up

# The band of a request, as the service computes it: the working target is floor(0.95 × the
# requested size), the tolerance 0.05 / 0.95 of that on either side (truncated to bytes).
band_lo() { awk -v t="$1" 'BEGIN {w = int(t * 0.95); printf "%d", w - int(w * (0.05 / 0.95))}'; }
band_hi() { awk -v t="$1" 'BEGIN {w = int(t * 0.95); printf "%d", w + int(w * (0.05 / 0.95))}'; }

# Progress lines: "n: N targetSize: T tolerantSize: S mid,min,max: A B C rs: R" per trial of the
# pixel-size search (its first trial, at 99 % of each side, is not printed), the same without
# "rs: R" per step of the quality search.
count_pixel() { grep -cE '^n: [0-9]+ targetSize: .* rs: -?[0-9]+$' <<<"$CALL_OUT" || true; }
count_quality() {
  grep -E '^n: [0-9]+ targetSize: [0-9]+ tolerantSize: [0-9]+ mid,min,max: ' <<<"$CALL_OUT" |
    grep -cv ' rs: ' || true
}

ROWS=()
# search NAME KIND SOURCE_PIXELS PLAIN PERCENT [W H]: one target-size call and its row.
search() {
  local name=$1 kind=$2 pixels=$3 plain=$4 pct=$5 w=${6:-0} h=${7:-0}
  local target lo hi printed trials landed out_px
  target=$((plain * pct / 100))
  lo=$(band_lo "$target")
  hi=$(band_hi "$target")
  call "$IMG/$name" "$target" "$w" "$h"
  if [[ $kind == pixel ]]; then
    printed=$(count_pixel)
    trials=$((printed + 1))
  else
    printed=$(count_quality)
    trials=$printed
  fi
  out_px="-"
  landed=failed
  if [[ $STATUS == ok ]]; then
    out_px=$(vipsheader -f width "$OUT/$name")x$(vipsheader -f height "$OUT/$name")
    landed=$(awk -v s="$SIZE" -v lo="$lo" -v hi="$hi" -v t="$target" \
      'BEGIN {print (s >= lo && s <= hi && s <= t) ? "yes" : "no"}')
  fi
  ROWS+=("$name|${name##*.}|$pixels|$kind|$pct|$plain|$target|$lo|$hi|$SIZE|$out_px|$landed")
  ROWS[-1]+="|$trials|$printed|$SECONDS_|${ERR:-}"
  echo "   $kind $pct %: target $target, result $SIZE ($landed), $trials trials, $SECONDS_ s" >&2
}

START=$(date +%s)
for name in $CORPUS; do
  pixels=$(vipsheader -f width "$IMG/$name")x$(vipsheader -f height "$IMG/$name")
  call "$IMG/$name"
  [[ $STATUS == ok ]] || { echo "plain compression of $name failed: $ERR" >&2; exit 1; }
  plain=$SIZE
  echo "== $name: $pixels, $(stat -c %s "$IMG/$name") bytes, plain $plain bytes in $SECONDS_ s" >&2
  for pct in $TARGETS; do search "$name" pixel "$pixels" "$plain" "$pct"; done
done
for quality_case in $QUALITY_CASES; do
  IFS=: read -r name w h <<<"$quality_case"
  pixels=$(vipsheader -f width "$IMG/$name")x$(vipsheader -f height "$IMG/$name")
  # The plain size at this pixel size: a target far above it, so no search runs.
  call "$IMG/$name" $((1 << 40)) "$w" "$h"
  [[ $STATUS == ok ]] || { echo "plain compression of $name at ${w}x$h failed: $ERR" >&2; exit 1; }
  plain=$SIZE
  echo "== $name at ${w}x$h: plain $plain bytes in $SECONDS_ s" >&2
  for pct in $QUALITY_TARGETS; do
    search "$name" quality "$pixels → ${w}x$h" "$plain" "$pct" "$w" "$h"
  done
done
ELAPSED=$(($(date +%s) - START))

# --- Report. -------------------------------------------------------------------------------------
echo
echo "Target-size search over ${#ROWS[@]} requests, $ELAPSED s of calls (core: $CORE_BIN)"
echo
echo "| image | format | source pixels | search | target | plain | target bytes | band |" \
  "result bytes | result pixels | in band | trials | printed | time |"
echo "| --- | --- | --- | --- | ---: | ---: | ---: | --- | ---: | --- | --- | ---: | ---: | ---: |"
for row in "${ROWS[@]}"; do
  IFS='|' read -r name fmt pixels kind pct plain target lo hi size opx landed trials printed sec \
    err <<<"$row"
  [[ $landed == failed ]] && landed="failed: $err"
  echo "| $name | $fmt | $pixels | $kind | $pct % | $plain | $target | $lo–$hi | $size | $opx |" \
    "$landed | $trials | $printed | $sec s |"
done
echo
# summary FILTER LABEL: medians and band count over the rows whose "format/kind" matches FILTER.
summary() {
  local sel=() row fmt kind n landed
  for row in "${ROWS[@]}"; do
    IFS='|' read -r _ fmt _ kind _ <<<"$row"
    [[ "$fmt/$kind" == $1 ]] && sel+=("$row")
  done
  n=${#sel[@]}
  ((n)) || return 0
  col() { printf '%s\n' "${sel[@]}" | cut -d'|' -f"$1"; }
  landed=$(col 12 | grep -c '^yes$' || true)
  echo "| $2 | $n | $(col 13 | median) | $(col 13 | min_of)–$(col 13 | max_of) |" \
    "$(col 15 | median | xargs printf '%.3f') s | $(col 15 | min_of)–$(col 15 | max_of) s |" \
    "$landed of $n |"
}
echo "| searches | N | median trials | trials range | median time | time range | in band |"
echo "| --- | ---: | ---: | --- | ---: | --- | ---: |"
summary '*/pixel' "pixel size, all"
summary 'jpg/pixel' "pixel size, JPEG"
summary 'png/pixel' "pixel size, PNG"
summary 'jpg/quality' "quality (JPEG at a fixed size)"
summary '*/*' "all"
echo
echo "trials: encodes in the search after the plain attempt every call starts with; for the"
echo "pixel-size search the printed progress lines plus its unprinted first trial at 99 % per side."
