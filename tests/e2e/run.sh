#!/usr/bin/env bash
# Runs the end-to-end suite against a built `core`.
#   CORE_BIN      the binary under test (default: ../../build-test/core next to this script)
#   IMGC_BIN      the command-line client under test (default: ../../build-test/imgc)
#   ENCODERS_DIR  the folder of the external encoders, passed to the service as -binDir
# Regenerates the gRPC-Web client code from the contract, then runs the test files named as
# arguments (names of *.test.mjs files here), or every *.test.mjs here without arguments.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# Paths given relative to the caller's folder stay valid after the cd below.
absolute() { [[ -z "$1" || "$1" == /* ]] && printf '%s' "$1" || printf '%s/%s' "$PWD" "$1"; }
CORE_BIN="$(absolute "${CORE_BIN:-$here/../../build-test/core}")"
IMGC_BIN="$(absolute "${IMGC_BIN:-$here/../../build-test/imgc}")"
ENCODERS_DIR="$(absolute "${ENCODERS_DIR:-}")"
export CORE_BIN IMGC_BIN ENCODERS_DIR
cd "$here"

if [[ ! -x "$CORE_BIN" ]]; then
  echo "run.sh: CORE_BIN is not an executable: $CORE_BIN" >&2
  exit 1
fi
if [[ ! -x node_modules/.bin/protoc-gen-es ]]; then
  npm ci --no-audit --no-fund
fi

rm -rf gen
mkdir -p gen
protoc --plugin=protoc-gen-es=node_modules/.bin/protoc-gen-es --es_out=gen --es_opt=target=js \
  --proto_path=../../proto rpc.proto

shopt -s nullglob
if [[ $# -gt 0 ]]; then
  tests=()
  for name in "$@"; do tests+=("./$name"); done
else
  tests=(./*.test.mjs)
fi
set +e
node --test --test-concurrency=1 "${tests[@]}"
status=$?
exit "$status"
