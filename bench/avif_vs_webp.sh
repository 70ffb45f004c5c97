#!/usr/bin/env bash
# AVIF against WebP as the service writes them, on the camera photos of Debian's wallpaper
# packages (lib_photos.sh; copied into the run's temp folder, which is removed at the end).
# Sizes: imgc compresses the copies into two folders, once with --avif and once with --webp,
# through the service under test. Distance: butteraugli_main between each source and its result
# decoded by avifdec or dwebp (the max norm it prints first, and its 3-norm). Speed: the encoders
# of ENCODERS_DIR are run again on each photo with the service's own command lines (checked: the
# bytes must equal the service's results) RUNS times each, one after the other, and the medians
# of wall time and of CPU time (user + sys) per megapixel are compared. The service gives avifenc
# its share of the cores as -j, two at least (the bytes are the same for any count from two):
# THREADS (default: every CPU, what one compression alone gets);
# cwebp is single-threaded.
# Goals: AVIF at most 80 % of WebP's bytes at an equal or smaller distance,
# judged over the set (total bytes, median distances) and photo by photo, and no slower per
# megapixel than twice cwebp. Each is printed as met / MISSED.
#   RUNS (3), THREADS (nproc), PHOTO_LIMIT (first N photos only; 0 for all), ENCODERS_DIR (../build/encoders),
#   BUILD_DIR / CORE_BIN (see lib.sh), IMGC_BIN ($BUILD_DIR/imgc).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$BENCH_DIR/lib_photos.sh"

RUNS="${RUNS:-3}"
THREADS="${THREADS:-$(nproc)}"
((THREADS >= 2)) || THREADS=2
IMGC_BIN="${IMGC_BIN:-$BUILD_DIR/imgc}"
ENCODERS_DIR="$(cd "${ENCODERS_DIR:-$BENCH_DIR/../build/encoders}" && pwd)"
need avifdec dwebp butteraugli_main vipsheader cmp
[[ -x /usr/bin/time ]] || { echo "missing /usr/bin/time (apt-get install time)" >&2; exit 1; }
for bin in "$CORE_BIN" "$IMGC_BIN"; do
  [[ -x $bin ]] || { echo "no binary at $bin (see README.md)" >&2; exit 1; }
done
for tool in avifenc cwebp; do
  [[ -x $ENCODERS_DIR/$tool ]] || { echo "missing encoder $ENCODERS_DIR/$tool" >&2; exit 1; }
done

# The service's command lines (encoders/avifenc.cpp for a JPEG without an EXIF orientation,
# encoders/compress_webp.cpp); a photo whose result differs from the service's is reported.
avif_args() { echo "-j $THREADS -s 6 --min 27 --max 27 -a enable-qm=1 --ignore-xmp -y 420 --"; }
webp_args() { echo "-o"; }

photos_or_die
SRC="$BENCH_TMP/src"
mkdir -p "$SRC" "$BENCH_TMP/avif" "$BENCH_TMP/webp" "$BENCH_TMP/cache" "$BENCH_TMP/x"
names=()
for ((i = 0; i < ${#PHOTOS[@]}; i++)); do
  # Several packages name their photo 2560x1600.jpg: the copies are told apart by number.
  name=$(printf '%02d-%s-%s' "$i" "$(basename "$(dirname "$(dirname "$(dirname "${PHOTOS[i]}")")")")" \
    "$(basename "${PHOTOS[i]}")")
  [[ ${PHOTOS[i]} == /usr/share/backgrounds/* ]] && name=$(printf '%02d-mate-%s' "$i" "$(basename "${PHOTOS[i]}")")
  cp "${PHOTOS[i]}" "$SRC/$name"
  names+=("$name")
done
echo "photos: ${#PHOTOS[@]} (${PHOTO_MEGAPIXELS} MP in all), $(nproc) cores; ${RUNS} timed runs each"

for format in avif webp; do
  "$IMGC_BIN" --core "$CORE_BIN" --bin-dir "$ENCODERS_DIR" --cache-dir "$BENCH_TMP/cache" \
    "--$format" -o "$BENCH_TMP/$format" "$SRC" >"$BENCH_TMP/imgc-$format.txt" 2>&1 || {
    cat "$BENCH_TMP/imgc-$format.txt" >&2
    echo "imgc --$format failed" >&2
    exit 1
  }
done

# median of the arguments
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
# wall_and_cpu COMMAND...: "wall cpu" in seconds of one run (output discarded).
wall_and_cpu() {
  local file="$BENCH_TMP/time.txt"
  /usr/bin/time -o "$file" -f '%e %U %S' "$@" >/dev/null 2>&1 || return 1
  awk '{ printf "%.3f %.3f\n", $1, $2 + $3 }' "$file"
}

ROWS="$BENCH_TMP/rows.txt"
: >"$ROWS"
for ((i = 0; i < ${#names[@]}; i++)); do
  name=${names[i]}
  src="$SRC/$name"
  avif="$BENCH_TMP/avif/$name.avif"
  webp="$BENCH_TMP/webp/$name.webp"
  mp=$(awk -v p="${PHOTO_PIXELS[i]}" 'BEGIN { print p / 1e6 }')
  same=yes
  walls_a=() cpus_a=() walls_w=() cpus_w=()
  for ((r = 0; r < RUNS; r++)); do
    # shellcheck disable=SC2046 # the argument lists are words
    read -r w c < <(wall_and_cpu "$ENCODERS_DIR/cwebp" $(webp_args) "$BENCH_TMP/x/w.webp" -- "$src")
    walls_w+=("$w") cpus_w+=("$c")
    # shellcheck disable=SC2046
    read -r w c < <(wall_and_cpu "$ENCODERS_DIR/avifenc" $(avif_args) "$src" "$BENCH_TMP/x/a.avif")
    walls_a+=("$w") cpus_a+=("$c")
  done
  cmp -s "$BENCH_TMP/x/a.avif" "$avif" || same=no
  cmp -s "$BENCH_TMP/x/w.webp" "$webp" || same=no
  avifdec -j 1 "$avif" "$BENCH_TMP/x/a.png" >/dev/null
  dwebp -quiet "$webp" -ppm -o "$BENCH_TMP/x/w.ppm"
  read -r da na < <(distance "$src" "$BENCH_TMP/x/a.png")
  read -r dw nw < <(distance "$src" "$BENCH_TMP/x/w.ppm")
  echo "$name $mp $(stat -c %s "$webp") $(stat -c %s "$avif") $dw $da $nw $na" \
    "$(median "${walls_w[@]}") $(median "${cpus_w[@]}") $(median "${walls_a[@]}")" \
    "$(median "${cpus_a[@]}") $same" >>"$ROWS"
done

awk '
  BEGIN {
    printf "%-34s %5s %9s %9s %6s %6s %6s %6s %6s %7s %7s %7s %7s %4s\n", "photo", "MP", "WebP B",
      "AVIF B", "AVIF%", "dist W", "dist A", "3n W", "3n A", "W s/MP", "A s/MP", "W cpu", "A cpu", "same"
  }
  {
    mp = $2; tw += $3; ta += $4; tmp += $2; n++
    ww += $9; cw += $10; wa += $11; ca += $12
    if ($6 <= $5) nodworse++
    if ($6 <= $5 && $4 <= 0.8 * $3) both++
    if ($13 != "yes") differ++
    dw[n] = $5; da[n] = $6; nw[n] = $7; na[n] = $8
    printf "%-34s %5.1f %9d %9d %5.1f%% %6.2f %6.2f %6.2f %6.2f %7.3f %7.3f %7.3f %7.3f %4s\n", substr($1, 1, 34),
      mp, $3, $4, 100 * $4 / $3, $5, $6, $7, $8, $9 / mp, $11 / mp, $10 / mp, $12 / mp, $13
  }
  function median(v, n,    i, j, t, s) {
    for (i = 1; i <= n; i++) s[i] = v[i]
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (s[j] < s[i]) { t = s[i]; s[i] = s[j]; s[j] = t }
    return n % 2 ? s[(n + 1) / 2] : (s[n / 2] + s[n / 2 + 1]) / 2
  }
  END {
    printf "\ntotal: WebP %d B, AVIF %d B = %.1f%% of WebP; AVIF distance no larger than WebP'"'"'s on %d of %d photos\n", tw, ta, 100 * ta / tw, nodworse, n
    mdw = median(dw, n); mda = median(da, n); mnw = median(nw, n); mna = median(na, n)
    printf "median distance: WebP %.2f, AVIF %.2f; median 3-norm: WebP %.2f, AVIF %.2f\n", mdw, mda, mnw, mna
    printf "goal size, over the set: at most 80%% of WebP'"'"'s bytes at no larger median distances: %s\n", ta <= 0.8 * tw && mda <= mdw && mna <= mnw ? "met" : "MISSED"
    printf "speed per megapixel: cwebp %.3f s wall, %.3f s CPU; avifenc %.3f s wall (%.2fx), %.3f s CPU (%.2fx)\n", ww / tmp, cw / tmp, wa / tmp, wa / ww, ca / tmp, ca / cw
    printf "goal size, photo by photo: at most 80%% of WebP at an equal or smaller distance: %d of %d photos: %s\n", both, n, both == n ? "met" : "MISSED"
    printf "goal speed: at most 2x cwebp per megapixel (wall; avifenc on %d threads, cwebp on one): %s\n", threads, wa / ww <= 2 ? "met" : "MISSED"
    if (differ) printf "warning: %d photos came out differently from the service'"'"'s results: the command lines above are stale\n", differ
  }' threads="$THREADS" "$ROWS"
