#!/usr/bin/env bash
# Every front-door benchmark in one go (about 9 minutes): RSS with the /info and gRPC-Web loads
# (rss.sh runs info_vs_nginx.sh and grpc_unary.sh against the core it measures), start-up time,
# disconnect notice, /info under a crowd of idle and slow connections, 1,000 open tick streams,
# and /info latency while the service compresses, scans and makes thumbnails (this last one needs
# the encoders and the e2e suite's generated client: see README.md; it is skipped without them).
# Builds the Release tree first. Settings pass through to each script.
set -euo pipefail
BENCH_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$BENCH_DIR/.."
BUILD_DIR="${BUILD_DIR:-$ROOT/build-bench}"
export BUILD_DIR

bash "$ROOT/scripts/install_deps.sh" --bench
cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DBUILD_BENCH=ON >/dev/null
ninja -C "$BUILD_DIR" -j "${JOBS:-2}" bench >/dev/null

echo "# front-door benchmarks, $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "# $(nproc) cores ($(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo)), load average" \
  "$(cut -d' ' -f1-3 /proc/loadavg) at start; commit $(git -C "$ROOT" rev-parse --short HEAD)" \
  "$([[ -z "$(git -C "$ROOT" status --porcelain -- src 2>/dev/null)" ]] || echo '+ uncommitted src')"
echo "# $(wrk --version 2>&1 | head -1 | cut -d' ' -f1-2), $(nginx -v 2>&1 | cut -d' ' -f3)," \
  "$(hyperfine --version)"
echo
echo "## 1-3. GET /info vs nginx, unary gRPC-Web, RSS"
bash "$BENCH_DIR/rss.sh"
echo
echo "## 4. exec to first answered /info"
bash "$BENCH_DIR/startup.sh"
echo
echo "## 5. disconnect notice"
bash "$BENCH_DIR/disconnect.sh"
echo
echo "## 6. /info quiet and under a crowd"
bash "$BENCH_DIR/crowd.sh"
echo
echo "## 7. 1,000 open SubscribeTick streams"
bash "$BENCH_DIR/open_streams.sh"
echo
echo "## 8. /info latency while busy"
if [[ -f "${E2E_DIR:-$ROOT/tests/e2e}/gen/rpc_pb.js" && -x "${ENCODERS_DIR:-$ROOT/build/encoders}/cjpeg-mod" ]]; then
  bash "$BENCH_DIR/busy_latency.sh"
else
  echo "skipped: needs ENCODERS_DIR (build/encoders) and E2E_DIR (tests/e2e with gen/ and node_modules)"
fi
