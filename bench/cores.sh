#!/usr/bin/env bash
# The many-cores benchmarks in one go: what each encoder does with threads, the grid of first
# thumbnails against vipsthumbnail, a first thumbnail during another image's long compression, a
# batch of 2 x slots PNGs against the lower bound and against xargs, then the earlier goals that
# must still hold (CompressSync against its encoders run directly, one thumbnail against
# vipsthumbnail). Builds the Release tree with the benchmarks first. With TASKSET (e.g. "0,1")
# the scripts that make sense on fewer CPUs run again under `taskset -c $TASKSET`.
# Settings pass through to each script (ROUNDS, RUNS, ...).
set -euo pipefail
BENCH_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$BENCH_DIR/.."
BUILD_DIR="${BUILD_DIR:-$ROOT/build-bench}"
export BUILD_DIR

bash "$ROOT/scripts/install_deps.sh" --bench
cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DBUILD_BENCH=ON >/dev/null
ninja -C "$BUILD_DIR" -j "${JOBS:-4}" bench >/dev/null

echo "# many-cores benchmarks, $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "# $(nproc) cores ($(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo)), load average" \
  "$(cut -d' ' -f1-3 /proc/loadavg) at start; commit $(git -C "$ROOT" rev-parse --short HEAD)" \
  "$([[ -z "$(git -C "$ROOT" status --porcelain -- src 2>/dev/null)" ]] || echo '+ uncommitted src')"
for script in encoder_threads thumbnail_grid thumbnail_while_compressing batch; do
  echo
  TASKSET="" bash "$BENCH_DIR/$script.sh"
  if [[ -n "${TASKSET:-}" ]]; then
    echo
    bash "$BENCH_DIR/$script.sh"
  fi
done
echo
echo "## CompressSync against the encoders run directly"
TASKSET="" bash "$BENCH_DIR/compress_sync.sh"
echo
echo "## One first thumbnail against vipsthumbnail"
bash "$BENCH_DIR/thumbnail.sh"
