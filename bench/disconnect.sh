#!/usr/bin/env bash
# How soon a waiting call notices its client's disconnect (bench_disconnect, server in process).
#
# Environment: RUNS (200 per way of closing).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

RUNS="${RUNS:-200}"
[[ -x "$BUILD_DIR/bench/bench_disconnect" ]] || { echo "build the bench target first (README.md)" >&2; exit 1; }
"$BUILD_DIR/bench/bench_disconnect" --runs "$RUNS"
