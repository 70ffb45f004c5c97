#!/usr/bin/env bash
# Builds the C++ libraries the service links, for clang + libc++ (the toolchain of macOS): a C++
# library built for libstdc++ cannot be linked with libc++. They are built from Debian's own
# sources of the versions installed here, so headers, protoc and library agree:
#   protobuf (libprotobuf only; the system's protoc generates the code), fmt, GoogleTest
# Usage: scripts/build_libcxx_deps.sh DIR [JOBS]
# DIR gets sources.list and apt/ (a private package index: no system file is changed), src/ (the
# unpacked sources) and prefix/ (the installed libraries, for CMAKE_PREFIX_PATH). A stamp in
# prefix/ records the inputs; when it matches, nothing is done and no network is used.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SELF="$ROOT/scripts/build_libcxx_deps.sh"
CXX=${CXX_LIBCXX:-clang++-19}
CC=${CC_LIBCXX:-clang-19}
CXXFLAGS_LIBCXX="-stdlib=libc++"
STAMP_NAME=.libcxx-deps-stamp

# Debian source package -> the installed binary package whose version it must match.
declare -A SOURCE_OF=(
  [protobuf]=libprotobuf-dev
  [fmtlib]=libfmt-dev
  [googletest]=libgtest-dev
)

log() { printf '[build_libcxx_deps] %s\n' "$*" >&2; }
die() {
  log "error: $*"
  exit 1
}

(($# >= 1 && $# <= 2)) || die "usage: $0 DIR [JOBS]"
mkdir -p "$1"
DIR="$(cd "$1" && pwd)"
JOBS=${2:-$(nproc)}
PREFIX="$DIR/prefix"

command -v "$CXX" >/dev/null || die "$CXX not found (scripts/install_deps.sh --libcxx installs it)"

# The versions wanted: those of the installed packages, e.g. "protobuf=3.21.12-3+deb12u1".
wanted=()
for source in protobuf fmtlib googletest; do
  version=$(dpkg-query -W -f='${source:Version}' "${SOURCE_OF[$source]}" 2>/dev/null) ||
    die "${SOURCE_OF[$source]} is not installed"
  wanted+=("$source=$version")
done

stamp_text() {
  printf '%s\n' "${wanted[@]}"
  printf 'compiler: %s\n' "$("$CXX" --version | head -n 1)"
  printf 'flags: %s\n' "$CXXFLAGS_LIBCXX"
  sha256sum "$SELF" | cut -d' ' -f1
}
if [[ -f $PREFIX/$STAMP_NAME && "$(cat "$PREFIX/$STAMP_NAME")" == "$(stamp_text)" ]]; then
  log "up to date: $PREFIX"
  exit 0
fi

# A private package index of Debian's sources, from the same archives apt installs from here.
apt_dir="$DIR/apt"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
options=""
[[ -f $keyring ]] && options="[signed-by=$keyring] "
apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' 'Origin: Debian' \
  'Created-By: Packages' | sort -u |
  while read -r uri release component; do
    echo "deb-src ${options}$uri $release $component"
  done >"$DIR/sources.list"
[[ -s $DIR/sources.list ]] || die "no Debian archive among apt's sources"
APT=(-o "Dir::Etc::SourceList=$DIR/sources.list" -o Dir::Etc::SourceParts=/dev/null
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
  -o APT::Sandbox::User=root)
log "reading Debian's source index"
apt-get "${APT[@]}" update -qq

rm -rf "$DIR/src" "$DIR/prefix.new"
mkdir -p "$DIR/src"
log "fetching the sources of ${wanted[*]}"
if ! (cd "$DIR/src" && apt-get "${APT[@]}" source -qq "${wanted[@]}") >"$DIR/src/source.log" 2>&1; then
  cat "$DIR/src/source.log" >&2
  die "apt-get source failed"
fi
# apt-get source unpacks into <name>-<upstream version>.
source_dir() {
  local dirs=("$DIR/src/$1"-*/)
  [[ -d ${dirs[0]} ]] || die "no unpacked source for $1"
  printf '%s' "${dirs[0]%/}"
}

# $1: name, $2: source folder with the CMakeLists.txt, then CMake options.
build() {
  local name=$1 src=$2
  shift 2
  log "building $name"
  cmake -S "$src" -B "$DIR/src/build-$name" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_FLAGS="$CXXFLAGS_LIBCXX" \
    -DCMAKE_EXE_LINKER_FLAGS="$CXXFLAGS_LIBCXX" -DCMAKE_SHARED_LINKER_FLAGS="$CXXFLAGS_LIBCXX" \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_INSTALL_PREFIX="$DIR/prefix.new" -DCMAKE_INSTALL_LIBDIR=lib --no-warn-unused-cli \
    "$@" >/dev/null
  cmake --build "$DIR/src/build-$name" -j "$JOBS" >/dev/null
  cmake --install "$DIR/src/build-$name" >/dev/null
}

protobuf_src=$(source_dir protobuf)
[[ -f $protobuf_src/CMakeLists.txt ]] || protobuf_src="$protobuf_src/cmake"
build protobuf "$protobuf_src" -Dprotobuf_BUILD_TESTS=OFF -Dprotobuf_BUILD_PROTOC_BINARIES=OFF \
  -Dprotobuf_BUILD_LIBPROTOC=OFF -Dprotobuf_WITH_ZLIB=OFF -Dprotobuf_BUILD_EXAMPLES=OFF
build fmt "$(source_dir fmtlib)" -DFMT_DOC=OFF -DFMT_TEST=OFF
build googletest "$(source_dir googletest)" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON

stamp_text >"$DIR/prefix.new/$STAMP_NAME"
rm -rf "$PREFIX"
mv "$DIR/prefix.new" "$PREFIX"
log "done: $PREFIX"
