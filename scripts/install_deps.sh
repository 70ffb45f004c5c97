#!/usr/bin/env bash
# Installs what the project needs on Debian 12, only the missing Debian packages and only when
# stale the e2e suite's npm packages:
#   install_deps.sh          building and running (`make build`, `make run`)
#   install_deps.sh --test   the same plus what the tests use (`make test`)
#   install_deps.sh --bench  the same plus the benchmark tools (bench/)
#   install_deps.sh --libcxx the same plus clang 19 and libc++ 19 (`make test-libcxx`)
# Idempotent; with everything present it makes no network call and returns in about a second.
set -euo pipefail

# Building and running the service, imgc and the encoders folder.
DEB_PACKAGES=(
  # toolchain and build
  build-essential cmake ninja-build pkg-config git ca-certificates
  # libraries
  libboost1.81-dev libprotobuf-dev protobuf-compiler libfmt-dev
  libspng-dev libturbojpeg0-dev libjpeg62-turbo-dev libgif-dev libstb-dev zlib1g-dev uuid-dev
  libsqlite3-dev
  # building the JPEG encoder from source (libpng-dev: so cjpeg always gets PNG input)
  nasm autoconf automake libtool libpng-dev
  # encoders copied into the encoders folder (libjpeg-turbo-progs: jpegtran; libavif-bin: avifenc,
  # and avifdec, with which the tests read the AVIF results)
  pngquant advancecomp gifsicle webp libavif-bin libjpeg-turbo-progs
)
# Unit, end-to-end and fuzz tests (cjpeg/djpeg of libjpeg-turbo-progs make and check fixtures;
# sqlite3 holds the history's database busy in an end-to-end test).
TEST_DEB_PACKAGES=(libgtest-dev libgmock-dev clang-16 libclang-rt-16-dev libjpeg-turbo-progs
  sqlite3)
# Benchmarks only: no test uses these. The AVIF benchmarks measure on the camera photos of two
# wallpaper packages (read where they are installed, never copied into the repository) with
# butteraugli (libjxl-devtools) and time CPU use with GNU time; the encoder-threads benchmark
# counts an encoder's threads with strace.
BENCH_DEB_PACKAGES=(libbenchmark-dev wrk nginx hyperfine libvips-tools jq curl
  libjpeg-turbo-progs libjxl-devtools plasma-workspace-wallpapers mate-backgrounds time strace)
# The clang + libc++ build (`make test-libcxx`, also run by `make test`): the compiler, libc++ and
# what its libraries link, and what `apt-get source` needs to unpack Debian's sources of protobuf,
# fmt and GoogleTest (scripts/build_libcxx_deps.sh).
LIBCXX_DEB_PACKAGES=(clang-19 libc++-19-dev libc++abi-19-dev libunwind-19-dev dpkg-dev xz-utils)
# Installed only when `node` or `npm` does not work (a machine may carry its own Node.js). The
# encoders folder needs npm (the JPEG encoder's source comes in an npm package).
NODE_DEB_PACKAGES=(nodejs npm)

with_tests=0
with_bench=0
with_libcxx=0
for arg in "$@"; do
  case "$arg" in
    --test) with_tests=1 ;;
    --bench) with_bench=1 ;;
    --libcxx) with_libcxx=1 ;;
    *)
      echo "usage: $0 [--test] [--bench] [--libcxx]" >&2
      exit 2
      ;;
  esac
done

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
E2E_DIR="$ROOT/tests/e2e"

log() { printf '[install_deps] %s\n' "$*" >&2; }

wanted=("${DEB_PACKAGES[@]}")
((with_tests)) && wanted+=("${TEST_DEB_PACKAGES[@]}")
((with_bench)) && wanted+=("${BENCH_DEB_PACKAGES[@]}")
((with_libcxx)) && wanted+=("${LIBCXX_DEB_PACKAGES[@]}")
if ! { command -v node && command -v npm && node --version && npm --version; } >/dev/null 2>&1; then
  wanted+=("${NODE_DEB_PACKAGES[@]}")
fi

# One dpkg-query for the whole list; names it doesn't know are simply absent from its output.
declare -A installed=()
while read -r name status; do
  [[ $status == installed ]] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${wanted[@]}" 2>/dev/null || true)

missing=()
for p in "${wanted[@]}"; do
  [[ -n ${installed[$p]:-} ]] || missing+=("$p")
done

if ((${#missing[@]} > 0)); then
  log "missing Debian packages: ${missing[*]}"
  if ((EUID != 0)); then
    log "not root: install them with apt-get as root, then run this again"
    exit 1
  fi
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi

# npm packages of the e2e suite, for the tests only: `npm ci` only when node_modules is missing or
# older than the lock file (npm writes node_modules/.package-lock.json on every install).
if ((!with_tests)); then
  :
elif [[ -f $E2E_DIR/package-lock.json ]]; then
  marker="$E2E_DIR/node_modules/.package-lock.json"
  if [[ ! -f $marker || $E2E_DIR/package-lock.json -nt $marker || $E2E_DIR/package.json -nt $marker ]]; then
    log "installing npm packages in tests/e2e"
    (cd "$E2E_DIR" && npm ci --no-audit --no-fund)
    mkdir -p "$E2E_DIR/node_modules" && touch "$marker"
  fi
elif [[ -f $E2E_DIR/package.json ]]; then
  log "tests/e2e/package-lock.json is missing: npm packages not installed"
fi
