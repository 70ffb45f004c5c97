#!/usr/bin/env bash
# What each encoder does with threads, run with the service's command lines outside the service:
# how many threads it starts (strace counts its clone calls) and how long it takes alone and
# slots at a time, with the default environment (no OMP_* variable), with OpenMP held to one
# thread and a passive wait (OMP_NUM_THREADS=1 OMP_WAIT_POLICY=PASSIVE), and, alone, with every
# core and a passive wait (what the service gives an encoder that runs alone). Inputs made with
# vips: a 1200x900 PNG (and its quantised copy for the recompressors), a 3000x2000 JPEG and a
# 20-frame 480x360 GIF. Times are medians of RUNS runs alone (wall, and user + system CPU) and of
# TOGETHER_RUNS runs slots at a time (wall: the quantiser with its default environment spins a
# thread per CPU in each process, which a shared machine feels). slots = max(CPUs - 1, 1) as the
# service counts them.
#   RUNS (3), TOGETHER_RUNS (1), ENCODERS (all seven, or a subset by name), TASKSET (none: e.g. "0,1"),
#   ENCODERS_DIR (../build/encoders).
set -euo pipefail
if [[ -n "${TASKSET:-}" && -z "${UNDER_TASKSET:-}" ]]; then
  exec env UNDER_TASKSET=1 taskset -c "$TASKSET" bash "${BASH_SOURCE[0]}" "$@"
fi
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
need vips gifsicle strace
[[ -x /usr/bin/time ]] || { echo "missing /usr/bin/time (scripts/install_deps.sh --bench)" >&2; exit 1; }

RUNS="${RUNS:-3}"
TOGETHER_RUNS="${TOGETHER_RUNS:-1}"
ENCODERS_DIR="$(cd "${ENCODERS_DIR:-$BENCH_DIR/../build/encoders}" && pwd)"
E="$ENCODERS_DIR"
CPUS="$(nproc)"
SLOTS=$((CPUS > 1 ? CPUS - 1 : 1))
for name in OMP_NUM_THREADS OMP_WAIT_POLICY; do
  [[ -z "${!name:-}" ]] || { echo "unset $name first: the default environment is measured" >&2; exit 1; }
done

IMG="$BENCH_TMP/img"
mkdir -p "$IMG"
echo "making the inputs ..." >&2
photo 1200 900 "$IMG/png.v"
vips pngsave "$IMG/png.v" "$IMG/picture.png" --compression 6 --strip
"$E/pngquant-mod" "$IMG/picture.png" "--output=$IMG/quantised.png" --quality=10-98 -f
photo 3000 2000 "$IMG/jpg.v"
vips jpegsave "$IMG/jpg.v" "$IMG/photo.jpg" --Q 90 --strip
photo 640 360 "$IMG/wide.v"
frames=()
for ((i = 0; i < 20; i++)); do
  vips crop "$IMG/wide.v" "$IMG/frame$i.v" $((i * 8)) 0 480 360
  vips gifsave "$IMG/frame$i.v" "$IMG/frame$i.gif" --strip
  frames+=("$IMG/frame$i.gif")
done
gifsicle --no-warnings --delay=8 --loopcount=forever "${frames[@]}" -o "$IMG/animation.gif"
rm -f "$IMG"/*.v "$IMG"/frame*.gif

read -r -a ENCODERS <<<"${ENCODERS:-pngquant-mod advpng advdef cjpeg-mod gifsicle cwebp gif2webp}"
# command NAME DIR: the service's command line for NAME, reading its input from the inputs and
# writing into DIR (the recompressors rewrite a fresh copy there, made by `prepare`).
command_of() {
  local d="$2"
  case "$1" in
    pngquant-mod) echo "$E/pngquant-mod $IMG/picture.png --output=$d/out.png --quality=10-98 -f" ;;
    advpng) echo "$E/advpng -z -3 $d/copy.png" ;;
    advdef) echo "$E/advdef -z -3 $d/copy.png" ;;
    cjpeg-mod) echo "$E/cjpeg-mod -optimize -quant-baseline -quality 67 -sample 1x1 -quant-table 3 $IMG/photo.jpg" ;;
    gifsicle) echo "$E/gifsicle -O5 --lossy=30 -o $d/out.gif $IMG/animation.gif" ;;
    cwebp) echo "$E/cwebp -o $d/out.webp -- $IMG/picture.png" ;;
    gif2webp) echo "$E/gif2webp -lossy -o $d/out.webp -- $IMG/animation.gif" ;;
  esac
}
prepare() { mkdir -p "$2"; [[ $1 != adv* ]] || cp "$IMG/quantised.png" "$2/copy.png"; }

# once NAME ENV...: one run alone; prints "wall cpu".
once() {
  local name=$1 d="$BENCH_TMP/run"
  shift
  rm -rf "$d"
  prepare "$name" "$d"
  env "$@" /usr/bin/time -f "%e %U %S" -o "$BENCH_TMP/t" $(command_of "$name" "$d") >/dev/null 2>&1
  awk '{printf "%s %.2f\n", $1, $2 + $3}' "$BENCH_TMP/t"
}
# together NAME N ENV...: N runs at once; prints the wall time of all of them.
together() {
  local name=$1 n=$2 i start end
  shift 2
  for ((i = 0; i < n; i++)); do rm -rf "$BENCH_TMP/p$i"; prepare "$name" "$BENCH_TMP/p$i"; done
  start="$(date +%s%N)"
  for ((i = 0; i < n; i++)); do env "$@" $(command_of "$name" "$BENCH_TMP/p$i") >/dev/null 2>&1 & done
  wait
  end="$(date +%s%N)"
  awk -v a="$start" -v b="$end" 'BEGIN {printf "%.2f\n", (b - a) / 1e9}'
}
# threads NAME ENV...: the threads the run starts (clone calls, strace -f).
threads() {
  local name=$1 d="$BENCH_TMP/run"
  shift
  rm -rf "$d"
  prepare "$name" "$d"
  env "$@" strace -f -qq -e trace=clone,clone3 -o "$BENCH_TMP/strace" $(command_of "$name" "$d") >/dev/null 2>&1
  grep -c 'clone' "$BENCH_TMP/strace" || true
}
# median_of N FUNCTION ARGS...: median of N runs of FUNCTION's first printed field (and second).
median_pair() {
  local n=$1 i
  shift
  for ((i = 0; i < n; i++)); do "$@"; done >"$BENCH_TMP/pairs"
  printf '%s %s\n' "$(cut -d' ' -f1 "$BENCH_TMP/pairs" | median)" "$(cut -d' ' -f2 "$BENCH_TMP/pairs" | median)"
}
median_one() {
  local n=$1 i
  shift
  for ((i = 0; i < n; i++)); do "$@"; done | median
}

HELD=(OMP_NUM_THREADS=1 OMP_WAIT_POLICY=PASSIVE)
ALL=(OMP_NUM_THREADS="$CPUS" OMP_WAIT_POLICY=PASSIVE)
load_start="$(cut -d' ' -f1-3 /proc/loadavg)"
rows=()
for name in "${ENCODERS[@]}"; do
  echo "== $name" >&2
  t_default="$(threads "$name" OMP_UNSET=1)"
  t_held="$(threads "$name" "${HELD[@]}")"
  read -r d_wall d_cpu < <(median_pair "$RUNS" once "$name" OMP_UNSET=1)
  read -r a_wall a_cpu < <(median_pair "$RUNS" once "$name" "${ALL[@]}")
  read -r h_wall h_cpu < <(median_pair "$RUNS" once "$name" "${HELD[@]}")
  p_default="$(median_one "$TOGETHER_RUNS" together "$name" "$SLOTS" OMP_UNSET=1)"
  p_held="$(median_one "$TOGETHER_RUNS" together "$name" "$SLOTS" "${HELD[@]}")"
  rows+=("| $name | $t_default / $t_held | $d_wall ($d_cpu) | $a_wall ($a_cpu) | $h_wall ($h_cpu) | $p_default | $p_held |")
done

echo "## Encoders and threads, $CPUS CPUs, $SLOTS slots${TASKSET:+ (taskset -c $TASKSET)}"
echo "load average at start $load_start, at end $(cut -d' ' -f1-3 /proc/loadavg); seconds, medians of $RUNS runs alone and $TOGETHER_RUNS together"
echo "| encoder | threads started: default / held | alone, default: wall (CPU) | alone, $CPUS threads passive | alone, held to 1 | $SLOTS at once, default | $SLOTS at once, held to 1 |"
echo "| --- | --- | --- | --- | --- | ---: | ---: |"
printf '%s\n' "${rows[@]}"
