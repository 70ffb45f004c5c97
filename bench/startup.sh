#!/usr/bin/env bash
# Time from exec of core to its first answered GET /info (bench_startup), once polling flat out
# and once with a short pause between attempts (on 2 cores a spinning poller takes CPU from the
# process it waits for). For scale, hyperfine times `core -h` (exec, dynamic loading, static
# initialisation, exit) against an empty program.
#
# Environment: RUNS (20), INTERVALS ("0 200", microseconds between attempts).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
need hyperfine

RUNS="${RUNS:-20}"
INTERVALS="${INTERVALS:-0 200}"
[[ -x "$BUILD_DIR/bench/bench_startup" ]] || { echo "build the bench target first (README.md)" >&2; exit 1; }

for interval in $INTERVALS; do
  "$BUILD_DIR/bench/bench_startup" "$CORE_BIN" --runs "$RUNS" --interval-us "$interval"
done
echo
echo "exec + loading + static init, no serving (hyperfine, $((RUNS * 2)) runs):"
hyperfine -N --warmup 3 --runs $((RUNS * 2)) -i --export-markdown "$BENCH_TMP/h.md" \
  "$CORE_BIN -h" /bin/true >/dev/null 2>&1
sed -e 's|`[^`]*/core -h`|`core -h`|' "$BENCH_TMP/h.md"
