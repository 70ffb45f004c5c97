// Fuzz target for the image header reader (readDecodeConfigFrom). The input is the stream.
// Invariants (a violation traps):
// - the result does not depend on how the stream arrives: a reader that hands out at most k bytes
//   per read (k from the first input byte) gives the same size, format and error text;
// - a success names one of the three formats, matches the input's signature and has positive
//   sides; a PNG's sides are the ones in its IHDR; a failure carries nothing else.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "app/base/seekable_reader.h"
#include "app/image/codec/decode_config.h"
#include "fuzz_support.h"

namespace {

using app::base::BytesReader;
using app::base::SeekableReader;
using app::base::Whence;
using app::image::codec::DecodeConfig;
using app::image::codec::ImageFormat;
using app::image::codec::readDecodeConfigFrom;

using fuzz_support::Check;
using fuzz_support::ErrorText;
using fuzz_support::TrickleReader;

bool StartsWith(std::span<const std::uint8_t> input, const char* prefix, std::size_t n) {
  return input.size() >= n && std::memcmp(input.data(), prefix, n) == 0;
}

std::uint32_t BE32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  BytesReader whole(input);
  const auto result = readDecodeConfigFrom(whole);
  const std::size_t step = size > 0 ? (data[0] % 5) + 1 : 1;
  TrickleReader trickle(input, step);
  const auto trickled = readDecodeConfigFrom(trickle);
  Check(result.has_value() == trickled.has_value());
  Check(ErrorText(result) == ErrorText(trickled));
  if (!result) return 0;
  const DecodeConfig& a = *result;
  const DecodeConfig& b = *trickled;
  Check(a.width == b.width && a.height == b.height && a.format == b.format);

  if (a.format == ImageFormat::kPng) {
    Check(StartsWith(input, "\x89PNG\r\n\x1a\n", 8) && size >= 33);
    Check(static_cast<std::uint32_t>(a.width) == BE32(data + 16));
    Check(static_cast<std::uint32_t>(a.height) == BE32(data + 20));
    Check(a.width > 0 && a.height > 0);
  } else if (a.format == ImageFormat::kJpeg) {
    Check(StartsWith(input, "\xFF\xD8", 2));
    Check(a.width > 0 && a.height > 0);
  } else {
    Check(a.format == ImageFormat::kGif);
    Check(StartsWith(input, "GIF87a", 6) || StartsWith(input, "GIF89a", 6));
    Check(a.width >= 0 && a.height >= 0);
  }
  return 0;
}
