#!/usr/bin/env bash
# Managed images: 100 mixed images through Compress + CompressProgress against the encoders' own
# CPU time divided by the worker count, the delay of progress events, and Include of a
# 100,000-file tree against `find` with the RSS it leaves (see managed_client.mjs).
#   ROUNDS (3), INCLUDE_ROUNDS (5), ENCODERS_DIR (../build/encoders), BUILD_DIR / CORE_BIN (lib.sh).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

ENCODERS_DIR="$(cd "${ENCODERS_DIR:-$BENCH_DIR/../build/encoders}" && pwd)"
need node find cjpeg getconf
[[ -x $CORE_BIN ]] || { echo "no service binary at $CORE_BIN (see README.md)" >&2; exit 1; }
[[ -f $BENCH_DIR/../tests/e2e/gen/rpc_pb.js ]] ||
  { echo "run the e2e suite once first (it generates tests/e2e/gen)" >&2; exit 1; }
echo "load: $(cut -d' ' -f1-3 /proc/loadavg), CPUs: $(nproc)"
node "$BENCH_DIR/managed_client.mjs" "$CORE_BIN" "$ENCODERS_DIR" "$BENCH_TMP"
