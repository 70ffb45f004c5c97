#!/usr/bin/env bash
# Builds every fuzz/*_fuzz.cpp target with clang 14 and libFuzzer (ASan + UBSan), then runs each
# one for SECONDS seconds on a copy of its seed corpus.
# Usage: scripts/fuzz.sh OUT_DIR SECONDS   (FUZZ_TARGETS="name ..." runs only those targets)
# OUT_DIR gets bin/<target>, corpus/<target> (seeds from fuzz/corpus/<target> plus what the run
# finds; kept between runs), artifacts/<target>/ (crashing inputs) and logs/<target>.log.
# Exits non-zero if a target has no sources line, a build fails, or a run finds a crash.
set -euo pipefail

if [[ $# -ne 2 ]]; then
  echo "usage: $0 OUT_DIR SECONDS" >&2
  exit 2
fi
out_dir=$(mkdir -p "$1" && cd "$1" && pwd)
seconds=$2
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# One line per target: its name, then the files it is linked with besides fuzz/<name>_fuzz.cpp
# (paths relative to the repository root, or gen/... for the RPC messages generated into OUT_DIR;
# -l libraries may follow).
base="src/app/base/seekable_reader.cpp src/app/base/fs.cpp src/app/base/path.cpp"
web=$(cd "$root" && echo src/app/web/http/*.cpp src/app/web/grpcweb/*.cpp src/app/web/rpc/*.cpp)
targets=(
  "frame_decoder src/app/web/grpcweb/frame_codec.cpp src/app/base/base64.cpp"
  "jpeg_segments src/app/image/meta/jpg_chunks.cpp src/app/image/meta/tiff.cpp $base"
  "png_chunks src/app/image/meta/png_chunks.cpp"
  "exif_thumbnail src/app/image/meta/exif_thumbnail.cpp src/app/image/meta/exif.cpp src/app/image/meta/exif_fields.cpp src/app/image/meta/tiff.cpp src/app/base/quote.cpp src/app/base/utf8.cpp $base"
  "decode_config src/app/image/codec/decode_config.cpp src/app/image/meta/png_chunks.cpp $base"
  "http_session $web src/app/base/base64.cpp src/app/base/console.cpp src/app/base/escaped.cpp src/app/base/logger.cpp src/app/base/utf8.cpp src/app/base/work_pool.cpp src/app/base/path.cpp src/app/base/fs.cpp src/app/base/os/send_file.cpp src/app/base/os/descriptors.cpp src/app/base/os/cpus.cpp gen/rpc.pb.cc -lprotobuf -lfmt -lpthread"
)

# The code returns std::expected. libstdc++ 12 offers it only to compilers that announce C++20
# concepts in full (__cpp_concepts >= 202002L); clang 16 implements what <expected> needs
# (conditionally trivial special members) but still announces 201907L, so the value is set here.
CXX=${CXX:-clang++-16}
# The lock annotations (src/app/base/mutex.h) are checked here as in every clang build.
CXXFLAGS=(-std=c++2b -D__cpp_concepts=202002L -Wno-macro-redefined -g -O1
          -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
          -Wthread-safety -Werror=thread-safety -I "$root/src" -I "$root/tests" -I "$out_dir/gen")
MAX_LEN=${MAX_LEN:-70000}

sources_of() {
  local name=$1 line
  for line in "${targets[@]}"; do
    if [[ ${line%% *} == "$name" ]]; then
      echo "${line#"$name"}"
      return 0
    fi
  done
  return 1
}

mkdir -p "$out_dir/bin" "$out_dir/logs" "$out_dir/gen"
protoc --proto_path="$root/proto" --cpp_out="$out_dir/gen" rpc.proto
status=0
shopt -s nullglob
for target_src in "$root"/fuzz/*_fuzz.cpp; do
  name=$(basename "$target_src" _fuzz.cpp)
  if [[ -n ${FUZZ_TARGETS:-} && " $FUZZ_TARGETS " != *" $name "* ]]; then continue; fi
  if ! extra=$(sources_of "$name"); then
    echo "fuzz: $name has no line in the targets list of $0" >&2
    status=1
    continue
  fi
  args=()
  for word in $extra; do
    if [[ $word == -* ]]; then
      args+=("$word")
    elif [[ $word == gen/* ]]; then
      args+=("$out_dir/$word")
    else
      args+=("$root/$word")
    fi
  done
  echo "== build $name"
  if ! "$CXX" "${CXXFLAGS[@]}" "$target_src" "${args[@]}" -o "$out_dir/bin/$name"; then
    echo "fuzz: build of $name failed" >&2
    status=1
    continue
  fi

  corpus="$out_dir/corpus/$name"
  artifacts="$out_dir/artifacts/$name"
  mkdir -p "$corpus" "$artifacts"
  if [[ -d "$root/fuzz/corpus/$name" ]]; then
    cp -r "$root/fuzz/corpus/$name/." "$corpus/"
  fi
  log="$out_dir/logs/$name.log"
  echo "== run $name for ${seconds}s (log: $log)"
  if "$out_dir/bin/$name" -max_total_time="$seconds" -max_len="$MAX_LEN" -timeout=25 \
      -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" >"$log" 2>&1; then
    # The last coverage line (edges, features, corpus) and the totals.
    grep -E '^#[0-9]+[[:space:]].* cov: ' "$log" | tail -n 1 || true
    grep -E '^Done [0-9]+ runs|^stat::peak_rss_mb' "$log" || true
  else
    echo "fuzz: $name failed; the end of its log:" >&2
    tail -n 40 "$log" >&2
    status=1
  fi
done
exit "$status"
