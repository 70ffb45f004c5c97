#!/usr/bin/env bash
# How the service's AVIF settings were chosen: every camera photo of Debian's wallpaper packages
# (lib_photos.sh) is encoded by avifenc at each speed in SPEEDS and each quantizer in QUANTIZERS
# (--min Q --max Q), once as is and once per extra argument set in VARIANTS, on one thread. Each
# result is decoded by avifdec and its butteraugli distance from the source measured
# (butteraugli_main: the max norm it prints first, and its 3-norm). The WebP that the service
# writes today (cwebp with no quality argument) is measured the same way.
# Per speed and variant the table gives, over the whole set:
#   - at each quantizer: total bytes against WebP's, how many photos came out at a distance (max
#     norm) no larger than WebP's, the median distances, and CPU seconds per megapixel against
#     cwebp's;
#   - "equal distance": per photo the AVIF size at WebP's own distance (log size interpolated
#     between the two quantizers around it), summed against WebP's total.
# Encodings run JOBS at a time (default: what memory allows for butteraugli on the largest photo,
# at most half the cores and 8); CPU time (user + sys of the encoder alone) hardly depends on how
# many run at once, wall time would.
#   SPEEDS ("6 7 8"), QUANTIZERS ("24 28 32 36"), VARIANTS ("-a enable-qm=1"; entries separated
#   by ';'), JOBS, PHOTO_LIMIT (use only the first N photos; 0 for all).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$BENCH_DIR/lib_photos.sh"

SPEEDS="${SPEEDS:-6 7 8}"
QUANTIZERS="${QUANTIZERS:-24 28 32 36}"
VARIANTS="${VARIANTS:--a enable-qm=1}"
need avifenc avifdec cwebp dwebp butteraugli_main vipsheader

photos_or_die
# butteraugli holds about 180 bytes per pixel (3 GB for the 17.9-megapixel photo): as many jobs
# as half the available memory takes for the largest photo, at most half the cores and 8.
if [[ -z ${JOBS:-} ]]; then
  largest=0
  for p in "${PHOTO_PIXELS[@]}"; do ((p > largest)) && largest=$p; done
  available=$(awk '/^MemAvailable:/ { printf "%d", $2 * 1024 }' /proc/meminfo)
  JOBS=$((available / 2 / (200 * largest)))
  cores=$(($(nproc) / 2))
  ((JOBS > cores)) && JOBS=$cores
  ((JOBS > 8)) && JOBS=8
  ((JOBS < 1)) && JOBS=1
fi
RESULTS="$BENCH_TMP/results.txt"
: >"$RESULTS"

# One measurement: encoder tag, photo index; prints "tag index bytes cpu_seconds distance 3norm".
measure() {
  local tag=$1 index=$2
  shift 2
  local src=${PHOTOS[$index]} out="$BENCH_TMP/m.$tag.$index" cpu
  if [[ $tag == webp ]]; then
    cpu=$(cpu_seconds cwebp -quiet -o "$out.webp" -- "$src") || return 1
    dwebp -quiet "$out.webp" -ppm -o "$out.ppm"
    echo "$tag $index $(stat -c %s "$out.webp") $cpu $(distance "$src" "$out.ppm")"
  else
    cpu=$(cpu_seconds avifenc -j 1 "$@" "$src" "$out.avif") || return 1
    avifdec -j 1 "$out.avif" "$out.png" >/dev/null
    echo "$tag $index $(stat -c %s "$out.avif") $cpu $(distance "$src" "$out.png")"
  fi
  rm -f "$out".*
}
export -f measure cpu_seconds distance
export BENCH_TMP

jobs_file="$BENCH_TMP/jobs"
: >"$jobs_file"
IFS=';' read -r -a variant_list <<<"$VARIANTS"
variant_list=("" "${variant_list[@]}")
families=""
for s in $SPEEDS; do
  for ((v = 0; v < ${#variant_list[@]}; v++)); do families+=" s$s.v$v"; done
done
for ((i = 0; i < ${#PHOTOS[@]}; i++)); do
  echo "webp $i" >>"$jobs_file"
  for s in $SPEEDS; do
    for ((v = 0; v < ${#variant_list[@]}; v++)); do
      for q in $QUANTIZERS; do
        echo "s$s.v$v.q$q $i -s $s --min $q --max $q ${variant_list[v]}" >>"$jobs_file"
      done
    done
  done
done
echo "photos: ${#PHOTOS[@]} (${PHOTO_MEGAPIXELS} MP in all); $(wc -l <"$jobs_file") encodings, $JOBS at a time"
# PHOTOS is an array: hand it to the workers as a file.
printf '%s\n' "${PHOTOS[@]}" >"$BENCH_TMP/photos"
# One job per line, the line split into words by the worker.
xargs -P "$JOBS" -d '\n' -n 1 bash -c \
  'mapfile -t PHOTOS <"$BENCH_TMP/photos"; read -r -a job <<<"$1"; measure "${job[@]}"' _ \
  <"$jobs_file" >>"$RESULTS"

printf '%s\n' "${PHOTO_PIXELS[@]}" >"$BENCH_TMP/pixels"
echo
echo "variants: v0 = none$(for ((v = 1; v < ${#variant_list[@]}; v++)); do printf '; v%d = %s' "$v" "${variant_list[v]}"; done)"
awk -v quantizers="$QUANTIZERS" -v family_order="$families" '
  FNR == NR { mp[FNR - 1] = $1 / 1e6; next }
  $1 == "webp" { wbytes[$2] = $3; wcpu[$2] = $4; wdist[$2] = $5; w3[$2] = $6; next }
  {
    split($1, part, "[.]q"); family = part[1]; q = part[2] + 0
    bytes[family, q, $2] = $3; cpu[family, q, $2] = $4; dist[family, q, $2] = $5; n3[family, q, $2] = $6
  }
  function median(values, n,    i, j, t) {
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (values[j] < values[i]) { t = values[i]; values[i] = values[j]; values[j] = t }
    return n % 2 ? values[(n + 1) / 2] : (values[n / 2] + values[n / 2 + 1]) / 2
  }
  END {
    nq = split(quantizers, qs, " ")
    wtotal = 0; wcputotal = 0; mptotal = 0; n = 0
    for (i in wbytes) { wtotal += wbytes[i]; wcputotal += wcpu[i]; mptotal += mp[i]; n++ }
    k = 0; for (i in wdist) { k++; d[k] = wdist[i] } ; wmed = median(d, k)
    k = 0; for (i in w3) { k++; d[k] = w3[i] } ; w3med = median(d, k)
    printf "WebP (cwebp as the service runs it): %d bytes, median distance %.2f (3-norm %.2f), %.3f CPU s/MP\n\n", wtotal, wmed, w3med, wcputotal / mptotal
    printf "%-8s %4s %9s %8s %8s %8s %9s\n", "family", "q", "bytes", "no worse", "median", "3-norm", "CPU/MP"
    printf "%-8s %4s %9s %8s %8s %8s %9s\n", "", "", "vs WebP", "photos", "distance", "median", "vs cwebp"
    nf = split(family_order, order, " ")
    for (f = 1; f <= nf; f++) {
      family = order[f]
      for (j = 1; j <= nq; j++) {
        q = qs[j]; total = 0; cputotal = 0; better = 0; k = 0
        for (i in wbytes) {
          total += bytes[family, q, i]; cputotal += cpu[family, q, i]
          if (dist[family, q, i] <= wdist[i]) better++
          k++; d[k] = dist[family, q, i]; e[k] = n3[family, q, i]
        }
        printf "%-8s %4d %8.1f%% %5d/%-2d %8.2f %8.2f %8.2fx\n", family, q, 100 * total / wtotal, better, n, median(d, k), median(e, k), cputotal / wcputotal
      }
      # Size at WebP distance: interpolate log(bytes) over distance between neighbouring quantizers.
      equal = 0; missing = 0
      for (i in wbytes) {
        found = 0
        for (j = 1; j < nq; j++) {
          a = qs[j]; b = qs[j + 1]
          da = dist[family, a, i]; db = dist[family, b, i]
          if ((da - wdist[i]) * (db - wdist[i]) <= 0 && da != db) {
            t = (wdist[i] - da) / (db - da)
            equal += exp(log(bytes[family, a, i]) + t * (log(bytes[family, b, i]) - log(bytes[family, a, i])))
            found = 1; break
          }
        }
        if (!found) missing++
      }
      if (missing == 0) printf "%-8s  equal distance: %.1f%% of WebP bytes\n\n", family, 100 * equal / wtotal
      else printf "%-8s  equal distance: outside the quantizers tried for %d photos\n\n", family, missing
    }
  }' "$BENCH_TMP/pixels" "$RESULTS"
