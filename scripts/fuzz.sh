#!/usr/bin/env bash
# Builds every fuzz/*_fuzz.cpp target with clang (clang++-16 unless CXX names another) and
# libFuzzer (ASan + UBSan), each source once and as many at a time as the CPUs and memory allow,
# then runs the targets side by side, each for SECONDS seconds on a copy of its seed corpus.
# Usage: scripts/fuzz.sh OUT_DIR SECONDS   (FUZZ_TARGETS="name ..." runs only those targets)
# OUT_DIR gets obj/ (the object files), bin/<target>, corpus/<target> (seeds from fuzz/corpus/<target> plus what the run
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

mkdir -p "$out_dir/bin" "$out_dir/logs" "$out_dir/gen" "$out_dir/obj"
protoc --proto_path="$root/proto" --cpp_out="$out_dir/gen" rpc.proto

# As many compilers at once as there are CPUs (or JOBS), and as memory allows (a unit with Beast
# takes about 1 GB under the sanitizers at -O1).
jobs=${JOBS:-$(nproc)}
if [[ -r /proc/meminfo ]]; then
  by_memory=$(awk '/^MemAvailable:/ { print int($2 / 1048576) }' /proc/meminfo)
  ((by_memory < 1)) && by_memory=1
  ((by_memory < jobs)) && jobs=$by_memory
fi

# The object file of one source (a path under the root, or gen/... under OUT_DIR).
object_of() { local rel=${1#"$root/"}; rel=${rel#"$out_dir/"}; echo "$out_dir/obj/${rel//\//_}.o"; }
compile() { "$CXX" "${CXXFLAGS[@]}" -c "$1" -o "$(object_of "$1")"; }

status=0
shopt -s nullglob
names=()
declare -A link_args
sources=()
for target_src in "$root"/fuzz/*_fuzz.cpp; do
  name=$(basename "$target_src" _fuzz.cpp)
  if [[ -n ${FUZZ_TARGETS:-} && " $FUZZ_TARGETS " != *" $name "* ]]; then continue; fi
  if ! extra=$(sources_of "$name"); then
    echo "fuzz: $name has no line in the targets list of $0" >&2
    status=1
    continue
  fi
  args=("$(object_of "$target_src")")
  sources+=("$target_src")
  for word in $extra; do
    if [[ $word == -* ]]; then
      args+=("$word")
    else
      [[ $word == gen/* ]] && file="$out_dir/$word" || file="$root/$word"
      sources+=("$file")
      args+=("$(object_of "$file")")
    fi
  done
  names+=("$name")
  link_args[$name]="${args[*]}"
done

# Every source once, `jobs` at a time; then each target linked.
echo "== build ${names[*]} ($jobs at a time)"
mapfile -t unique < <(printf '%s\n' "${sources[@]}" | sort -u)
running=0 failed=0
for file in "${unique[@]}"; do
  compile "$file" &
  if ((++running >= jobs)); then
    wait -n || failed=1
    ((running--))
  fi
done
while ((running > 0)); do
  wait -n || failed=1
  ((running--))
done
if ((failed)); then
  echo "fuzz: a build failed" >&2
  exit 1
fi
built=()
for name in "${names[@]}"; do
  # shellcheck disable=SC2086 # the objects and flags are words
  if "$CXX" "${CXXFLAGS[@]}" ${link_args[$name]} -o "$out_dir/bin/$name"; then
    built+=("$name")
  else
    echo "fuzz: link of $name failed" >&2
    status=1
  fi
done

# The targets run side by side, each for SECONDS.
run() {
  local name=$1 corpus="$out_dir/corpus/$1" artifacts="$out_dir/artifacts/$1"
  mkdir -p "$corpus" "$artifacts"
  if [[ -d "$root/fuzz/corpus/$name" ]]; then
    cp -r "$root/fuzz/corpus/$name/." "$corpus/"
  fi
  "$out_dir/bin/$name" -max_total_time="$seconds" -max_len="$MAX_LEN" -timeout=25 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" >"$out_dir/logs/$name.log" 2>&1
}
echo "== run ${built[*]} for ${seconds}s (logs: $out_dir/logs)"
declare -A pids
for name in "${built[@]}"; do
  run "$name" &
  pids[$name]=$!
done
for name in "${built[@]}"; do
  log="$out_dir/logs/$name.log"
  if wait "${pids[$name]}"; then
    echo "== $name"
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
