#!/usr/bin/env bash
# The in-process scalers against standard tools, side by side in one hyperfine run each:
#   JPEG: a 24-megapixel photo (6000x4000) to 1200 px wide at quality 100 with the epeg layer
#         (bench_resize jpeg) vs vipsthumbnail vs `djpeg -scale 1/4 | cjpeg` (1500 px wide: the
#         nearest DCT scale, no final sampling).
#   PNG:  a 12-megapixel PNG (4000x3000) to half size with the Mitchell filter (bench_resize png)
#         vs `vips resize 0.5 --kernel mitchell`.
# Goals: the epeg layer no slower than vipsthumbnail; the PNG path within 1.5x of vips.
#   RUNS (10), WARMUP (2), BUILD_DIR (../build-bench) or RESIZE_BIN (the bench_resize program).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

RUNS="${RUNS:-10}"
WARMUP="${WARMUP:-2}"
RESIZE_BIN="${RESIZE_BIN:-$BUILD_DIR/bench/bench_resize}"
need vips vipsthumbnail vipsheader djpeg cjpeg hyperfine
[[ -x $RESIZE_BIN ]] || { echo "no bench_resize at $RESIZE_BIN (see README.md)" >&2; exit 1; }

IMG="$BENCH_TMP/img"
OUT="$BENCH_TMP/out"
mkdir -p "$IMG" "$OUT"

photo_pair

JPG="$IMG/photo.jpg"
PNG="$IMG/picture.png"
CMD_EPEG="$RESIZE_BIN jpeg $JPG $OUT/epeg.jpg 1200 800"
CMD_VTHUMB="vipsthumbnail $JPG --size 1200x -o $OUT/vthumb.jpg[Q=100]"
CMD_DJPEG="djpeg -scale 1/4 $JPG | cjpeg -quality 100 > $OUT/djpeg.jpg"
CMD_PNG="$RESIZE_BIN png $PNG $OUT/mitchell.png 2000 1500"
CMD_VIPS="vips resize $PNG $OUT/vips.png 0.5 --kernel mitchell"

hyperfine -N --warmup "$WARMUP" --runs "$RUNS" --export-csv "$BENCH_TMP/jpeg.csv" \
  -n epeg-layer "$CMD_EPEG" -n vipsthumbnail "$CMD_VTHUMB" >&2
hyperfine --warmup "$WARMUP" --runs "$RUNS" --export-csv "$BENCH_TMP/djpeg.csv" \
  -n djpeg+cjpeg "$CMD_DJPEG" >&2
hyperfine -N --warmup "$WARMUP" --runs "$RUNS" --export-csv "$BENCH_TMP/png.csv" \
  -n mitchell-png "$CMD_PNG" -n vips-resize "$CMD_VIPS" >&2

size() { vipsheader -f width "$1" | tr '\n' x; vipsheader -f height "$1"; }
# median CSV NAME: the median column of hyperfine's CSV export for the command named NAME.
median() { awk -F, -v n="$2" '$1 == n { print $4 }' "$1"; }
ms() { awk -v s="$1" 'BEGIN { printf "%.1f", s * 1000 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
verdict() { awk -v r="$1" -v g="$2" 'BEGIN { print (r <= g ? "met" : "MISSED") }'; }

e=$(median "$BENCH_TMP/jpeg.csv" epeg-layer)
v=$(median "$BENCH_TMP/jpeg.csv" vipsthumbnail)
d=$(median "$BENCH_TMP/djpeg.csv" djpeg+cjpeg)
p=$(median "$BENCH_TMP/png.csv" mitchell-png)
q=$(median "$BENCH_TMP/png.csv" vips-resize)

echo
echo "## JPEG 6000x4000 -> 1200 px wide, quality 100 (medians of $RUNS runs)"
echo "| command | output | median ms | vs vipsthumbnail |"
echo "| --- | --- | --- | --- |"
echo "| \`$CMD_EPEG\` | $(size "$OUT/epeg.jpg") | $(ms "$e") | $(ratio "$e" "$v") |"
echo "| \`$CMD_VTHUMB\` | $(size "$OUT/vthumb.jpg") | $(ms "$v") | 1.00 |"
echo "| \`$CMD_DJPEG\` | $(size "$OUT/djpeg.jpg") | $(ms "$d") | $(ratio "$d" "$v") |"
echo "goal: epeg layer <= 1.00 x vipsthumbnail: $(verdict "$(ratio "$e" "$v")" 1.00)"
echo
echo "## PNG 4000x3000 -> 2000x1500, Mitchell (medians of $RUNS runs)"
echo "| command | output | median ms | vs vips |"
echo "| --- | --- | --- | --- |"
echo "| \`$CMD_PNG\` | $(size "$OUT/mitchell.png") | $(ms "$p") | $(ratio "$p" "$q") |"
echo "| \`$CMD_VIPS\` | $(size "$OUT/vips.png") | $(ms "$q") | 1.00 |"
echo "goal: PNG path <= 1.50 x vips: $(verdict "$(ratio "$p" "$q")" 1.50)"
