// Fuzz target for the EXIF reader behind GetThumbnail. The input is the stream (a JPEG, raw EXIF
// or TIFF data, whatever the bytes say). Invariants (a violation traps):
// - the result does not depend on how the stream arrives: a reader that hands out at most k bytes
//   per read (k from the first input byte) gives the same bytes and error text;
// - thumbnail bytes are never invented: they occur in the input as they are;
// - bytes and an error never come together.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "app/base/seekable_reader.h"
#include "app/image/meta/exif_thumbnail.h"
#include "fuzz_support.h"

namespace {

using app::base::BytesReader;
using app::base::ErrEOF;
using app::base::SeekableReader;
using app::base::Whence;
using app::image::meta::GetThumbnail;

using fuzz_support::Check;
using fuzz_support::ErrorText;
using fuzz_support::TrickleReader;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  BytesReader whole(input);
  const auto a = GetThumbnail(whole);
  if (a && !a->empty()) {
    Check(std::search(input.begin(), input.end(), a->begin(), a->end()) != input.end());
  }

  const std::size_t step = size > 0 ? (data[0] % 7) + 1 : 1;
  TrickleReader trickle(input, step);
  const auto b = GetThumbnail(trickle);
  Check(a.has_value() == b.has_value());
  Check(!a || *a == *b);
  Check(ErrorText(a) == ErrorText(b));
  return 0;
}
