// Fuzz target for the PNG chunk walk. The input is the file's bytes. Invariants (a violation
// traps):
// - PNGExistColorProfile agrees with a plain reference walk written here;
// - every chunk the walk reads views exactly the input bytes it was read from, has Length() =
//   data + 12 and carries the stored CRC; a chunk that does not fit is ErrPNGChunkLength.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "app/image/meta/png_chunks.h"

namespace {

using app::image::meta::ErrPNGChunkLength;
using app::image::meta::ParsePNGChunk;
using app::image::meta::PNGChunk;
using app::image::meta::PNGCRC32;
using app::image::meta::PNGExistColorProfile;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

std::uint32_t BE32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

bool ReferenceWalk(std::span<const std::uint8_t> png) {
  std::uint64_t pos = 8;
  while (pos + 2 <= png.size()) {
    const std::uint64_t left = png.size() - pos;
    if (left < 12) return false;
    const std::uint64_t length = BE32(&png[pos]);
    if (left < length + 12) return false;
    const std::string_view type(reinterpret_cast<const char*>(&png[pos + 4]), 4);
    if (type == "sRGB" || type == "gAMA" || type == "iCCP") return true;
    pos += length + 12;
  }
  return false;
}

void CheckParsedChunk(std::span<const std::uint8_t> at, const PNGChunk& chunk) {
  const std::uint32_t length = BE32(at.data());
  Check(chunk.data.size() == length);
  Check(chunk.data.data() == at.data() + 8);
  Check(chunk.Length() == std::uint64_t{length} + 12);
  Check(std::equal(chunk.type.begin(), chunk.type.end(), at.begin() + 4));
  Check(chunk.crc == BE32(at.data() + 8 + length));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  Check(PNGExistColorProfile(input) == ReferenceWalk(input));

  // Walk every chunk that fits, checking each one.
  for (std::size_t pos = std::min<std::size_t>(8, size); size - pos >= 2;) {
    const auto at = input.subspan(pos);
    const auto parsed = ParsePNGChunk(at);
    if (!parsed) {
      Check(parsed.error() == ErrPNGChunkLength);
      Check(at.size() < 12 || at.size() < std::uint64_t{BE32(at.data())} + 12);
      break;
    }
    CheckParsedChunk(at, *parsed);
    pos += parsed->data.size() + 12;
  }
  return 0;
}
