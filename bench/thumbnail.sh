#!/usr/bin/env bash
# The first thumbnail of a managed image against vipsthumbnail, side by side in one hyperfine run
# each (both write a PNG that fits 120x120):
#   JPEG: a 24-megapixel photo (6000x4000) without an EXIF thumbnail: header, scaled decode
#         through the epeg layer (1/8 DCT scale, area average), PNG encode, atomic write
#         (bench_thumbnail) vs `vipsthumbnail -s 120` (shrink-on-load).
#   PNG:  a 12-megapixel PNG (4000x3000): full decode, Mitchell resampling, PNG encode
#         (bench_thumbnail) vs `vipsthumbnail -s 120`.
#   RUNS (10), WARMUP (2), BUILD_DIR (../build-bench) or THUMB_BIN (the bench_thumbnail program).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

RUNS="${RUNS:-10}"
WARMUP="${WARMUP:-2}"
THUMB_BIN="${THUMB_BIN:-$BUILD_DIR/bench/bench_thumbnail}"
need vips vipsthumbnail vipsheader hyperfine
[[ -x $THUMB_BIN ]] || { echo "no bench_thumbnail at $THUMB_BIN (see README.md)" >&2; exit 1; }

IMG="$BENCH_TMP/img"
OUT="$BENCH_TMP/out"
mkdir -p "$IMG" "$OUT"

photo_pair

JPG="$IMG/photo.jpg"
PNG="$IMG/picture.png"
CMD_JPG="$THUMB_BIN $JPG $OUT/cache-jpg"
CMD_VJPG="vipsthumbnail -s 120 $JPG -o $OUT/vthumb-jpg.png"
CMD_PNG="$THUMB_BIN $PNG $OUT/cache-png"
CMD_VPNG="vipsthumbnail -s 120 $PNG -o $OUT/vthumb-png.png"

hyperfine -N --warmup "$WARMUP" --runs "$RUNS" --export-csv "$BENCH_TMP/jpg.csv" \
  -n thumbnail-jpeg "$CMD_JPG" -n vipsthumbnail-jpeg "$CMD_VJPG" >&2
hyperfine -N --warmup "$WARMUP" --runs "$RUNS" --export-csv "$BENCH_TMP/png.csv" \
  -n thumbnail-png "$CMD_PNG" -n vipsthumbnail-png "$CMD_VPNG" >&2

size() { vipsheader -f width "$1" | tr '\n' x; vipsheader -f height "$1"; }
# median CSV NAME: the median column of hyperfine's CSV export for the command named NAME.
median() { awk -F, -v n="$2" '$1 == n { print $4 }' "$1"; }
ms() { awk -v s="$1" 'BEGIN { printf "%.1f", s * 1000 }'; }

tj=$(median "$BENCH_TMP/jpg.csv" thumbnail-jpeg)
vj=$(median "$BENCH_TMP/jpg.csv" vipsthumbnail-jpeg)
tp=$(median "$BENCH_TMP/png.csv" thumbnail-png)
vp=$(median "$BENCH_TMP/png.csv" vipsthumbnail-png)
thumb_of() { "$THUMB_BIN" "$1" "$2"; }

echo
echo "## First thumbnail vs vipsthumbnail -s 120 (medians of $RUNS runs)"
echo "| source | command | output | median ms | vs vipsthumbnail |"
echo "| --- | --- | --- | --- | --- |"
echo "| JPEG 6000x4000 | \`$CMD_JPG\` | $(size "$(thumb_of "$JPG" "$OUT/cache-jpg")") | $(ms "$tj") | $(ratio "$tj" "$vj") |"
echo "| JPEG 6000x4000 | \`$CMD_VJPG\` | $(size "$OUT/vthumb-jpg.png") | $(ms "$vj") | 1.00 |"
echo "| PNG 4000x3000 | \`$CMD_PNG\` | $(size "$(thumb_of "$PNG" "$OUT/cache-png")") | $(ms "$tp") | $(ratio "$tp" "$vp") |"
echo "| PNG 4000x3000 | \`$CMD_VPNG\` | $(size "$OUT/vthumb-png.png") | $(ms "$vp") | 1.00 |"
