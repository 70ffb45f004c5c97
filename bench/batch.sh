#!/usr/bin/env bash
# A batch of 2 x slots PNGs (1200x900, each a different crop of one photo made with vips) through
# the service, against what the cores allow and against the same encoders run slots at a time by
# xargs, side by side in one run:
#   service:     a fresh service with the encoders; cores_client.mjs (mode `batch`) includes the
#                folder and compresses every image into another folder; time from the Compress
#                call to the last end event of the progress stream.
#   lower bound: the service's command lines for each image (pngquant-mod, then advpng or advdef
#                as the service picks) run one image at a time with one thread each
#                (OMP_NUM_THREADS=1), user + system CPU time summed and divided by the CPUs; or the
#                longest single image's wall time, if longer.
#   xargs:       the same command lines, `xargs -P <slots>` with the service's default
#                environment (no OMP_* variable), wall time.
#   xargs held:  the same, each encoder held to one thread (OMP_NUM_THREADS=1
#                OMP_WAIT_POLICY=PASSIVE): what the cores give under the machine's load of the
#                moment, a control for the lower bound on a shared machine.
# slots = max(CPUs - 1, 1) as the service counts them. Goal: service <= 1.3x the lower bound
# (medians of ROUNDS). The xargs side runs XARGS_ROUNDS (1) times: with the default environment
# every quantiser spins a thread per CPU, and on a shared machine that is felt by everyone.
#   ROUNDS (3), XARGS_ROUNDS (1), TASKSET (none: e.g. "0,1"), ENCODERS_DIR (../build/encoders), E2E_DIR
#   (../tests/e2e), BUILD_DIR / CORE_BIN (lib.sh).
set -euo pipefail
if [[ -n "${TASKSET:-}" && -z "${UNDER_TASKSET:-}" ]]; then
  exec env UNDER_TASKSET=1 taskset -c "$TASKSET" bash "${BASH_SOURCE[0]}" "$@"
fi
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
need vips node jq xargs
[[ -x /usr/bin/time ]] || { echo "missing /usr/bin/time (scripts/install_deps.sh --bench)" >&2; exit 1; }

ROUNDS="${ROUNDS:-3}"
XARGS_ROUNDS="${XARGS_ROUNDS:-1}"
ENCODERS_DIR="$(cd "${ENCODERS_DIR:-$BENCH_DIR/../build/encoders}" && pwd)"
E2E_DIR="$(cd "${E2E_DIR:-$BENCH_DIR/../tests/e2e}" && pwd)"
[[ -x "$CORE_BIN" ]] || { echo "no service binary at $CORE_BIN (see README.md)" >&2; exit 1; }
[[ -f "$E2E_DIR/gen/rpc_pb.js" && -d "$E2E_DIR/node_modules" ]] ||
  { echo "$E2E_DIR has no gen/ or node_modules: run the e2e suite once, or set E2E_DIR" >&2; exit 1; }
[[ -x "$ENCODERS_DIR/pngquant-mod" ]] || { echo "no encoders in $ENCODERS_DIR" >&2; exit 1; }
export CORE_ENCODERS="$ENCODERS_DIR"
for name in OMP_NUM_THREADS OMP_WAIT_POLICY; do
  [[ -z "${!name:-}" ]] || { echo "unset $name first: the service's default environment is measured" >&2; exit 1; }
done
CPUS="$(nproc)"
SLOTS=$((CPUS > 1 ? CPUS - 1 : 1))
COUNT=$((2 * SLOTS))

IMG="$BENCH_TMP/img"
mkdir -p "$IMG/batch"
echo "making $COUNT PNGs of 1200x900 ..." >&2
photo 1600 1200 "$IMG/big.v"
for ((i = 0; i < COUNT; i++)); do
  vips crop "$IMG/big.v" "$IMG/crop.v" $(((i * 37) % 400)) $(((i * 23) % 300)) 1200 900
  vips pngsave "$IMG/crop.v" "$IMG/batch/image$(printf %03d "$i").png" --compression 6 --strip
done
rm -f "$IMG"/*.v

# The service's PNG command lines for one image into a folder: quantiser, then the recompressor it
# picks from the source's colour chunks.
cat >"$BENCH_TMP/encode.sh" <<SH
#!/bin/sh
set -e
out="\$2/\$(basename "\$1")"
"$ENCODERS_DIR/pngquant-mod" "\$1" "--output=\$out" --quality=10-98 -f
if head -c 65536 "\$1" | grep -aq -e sRGB -e gAMA -e iCCP; then
  "$ENCODERS_DIR/advdef" -z -3 "\$out" >/dev/null
else
  "$ENCODERS_DIR/advpng" -z -3 "\$out" >/dev/null
fi
SH
chmod +x "$BENCH_TMP/encode.sh"

# The lower bound, measured once: one image at a time, one thread each.
echo "measuring the one-thread CPU time of each image ..." >&2
mkdir -p "$BENCH_TMP/lb"
cpu_total=0
longest=0
for f in "$IMG"/batch/*.png; do
  OMP_NUM_THREADS=1 /usr/bin/time -f "%e %U %S" -o "$BENCH_TMP/t" "$BENCH_TMP/encode.sh" "$f" "$BENCH_TMP/lb"
  read -r wall user sys <"$BENCH_TMP/t"
  cpu_total="$(awk -v a="$cpu_total" -v u="$user" -v s="$sys" 'BEGIN {print a + u + s}')"
  longest="$(awk -v a="$longest" -v w="$wall" 'BEGIN {print (w > a ? w : a)}')"
done
bound="$(awk -v c="$cpu_total" -v n="$CPUS" -v l="$longest" 'BEGIN {b = c / n; printf "%.3f", (l > b ? l : b)}')"

service_round() {
  local dir="$BENCH_TMP/s$1" port out
  mkdir -p "$dir/out"
  cp -r "$IMG/batch" "$dir/in"
  rm -rf "$BENCH_TMP/cache"
  port="$(free_port)"
  start_core "$port" "$BENCH_TMP/core-stdout-$1.log"
  out="$(node "$BENCH_DIR/cores_client.mjs" batch "http://127.0.0.1:$port" "$E2E_DIR" "$dir/in" "$dir/out")"
  kill "$CORE_PID" && wait "$CORE_PID" 2>/dev/null || true
  sed -n 's/^result //p' <<<"$out" >"$BENCH_TMP/service$1.json"
  jq -e ".success == $COUNT" "$BENCH_TMP/service$1.json" >/dev/null ||
    { echo "not every image compressed: $(cat "$BENCH_TMP/service$1.json")" >&2; exit 1; }
  jq -r '.ms | round / 1000' "$BENCH_TMP/service$1.json" >>"$BENCH_TMP/service.txt"
  rm -rf "$dir"
}
# xargs_round N FILE ENV...: the command lines slots at a time under env ENV; wall time to FILE.
xargs_round() {
  local dir="$BENCH_TMP/x$1" file=$2 start end
  shift 2
  mkdir -p "$dir"
  start="$(date +%s%N)"
  find "$IMG/batch" -name '*.png' -print0 |
    env "$@" xargs -0 -P "$SLOTS" -I{} "$BENCH_TMP/encode.sh" {} "$dir"
  end="$(date +%s%N)"
  awk -v a="$start" -v b="$end" 'BEGIN {printf "%.3f\n", (b - a) / 1e9}' >>"$BENCH_TMP/$file"
  rm -rf "$dir"
}

: >"$BENCH_TMP/service.txt"
: >"$BENCH_TMP/xargs.txt"
load_start="$(cut -d' ' -f1-3 /proc/loadavg)"
: >"$BENCH_TMP/held.txt"
for ((round = 1; round <= ROUNDS; round++)); do
  if ((round % 2)); then
    service_round "$round"
    xargs_round "$round" held.txt OMP_NUM_THREADS=1 OMP_WAIT_POLICY=PASSIVE
    ((round > XARGS_ROUNDS)) || xargs_round "$round" xargs.txt OMP_UNSET=1
  else
    ((round > XARGS_ROUNDS)) || xargs_round "$round" xargs.txt OMP_UNSET=1
    xargs_round "$round" held.txt OMP_NUM_THREADS=1 OMP_WAIT_POLICY=PASSIVE
    service_round "$round"
  fi
done

s="$(median <"$BENCH_TMP/service.txt")"
x=""
[[ ! -s "$BENCH_TMP/xargs.txt" ]] || x="$(median <"$BENCH_TMP/xargs.txt")"
h="$(median <"$BENCH_TMP/held.txt")"
echo "## A batch of $COUNT PNGs 1200x900 into an output folder, $CPUS CPUs, $SLOTS slots${TASKSET:+ (taskset -c $TASKSET)}"
echo "load average at start $load_start, at end $(cut -d' ' -f1-3 /proc/loadavg)"
echo "one-thread CPU time of all images $(printf %.1f "$cpu_total") s, longest image $longest s: lower bound $bound s"
echo "| side | per round (s) | median (s) | vs lower bound |"
echo "| --- | --- | ---: | ---: |"
echo "| service (Compress to the last event) | $(paste -sd' ' "$BENCH_TMP/service.txt") | $s | $(ratio "$s" "$bound") |"
[[ -z "$x" ]] ||
  echo "| \`xargs -P $SLOTS\`, default environment | $(paste -sd' ' "$BENCH_TMP/xargs.txt") | $x | $(ratio "$x" "$bound") |"
echo "| \`xargs -P $SLOTS\`, one thread each | $(paste -sd' ' "$BENCH_TMP/held.txt") | $h | $(ratio "$h" "$bound") |"
echo "| lower bound | | $bound | 1.00 |"
awk -v s="$s" -v b="$bound" 'BEGIN {printf "goal service <= 1.3x the lower bound: %.2fx, %s\n", s / b, (s <= 1.3 * b ? "met" : "MISSED")}'
awk -v s="$s" -v h="$h" 'BEGIN {printf "service / one-thread xargs under the same load: %.2fx\n", s / h}'
