// Fuzz target for the PNG chunk walk. The input is the file's bytes. Invariants (a violation
// traps):
// - PNGExistColorProfile agrees with a plain reference walk written here;
// - every chunk the walk reads writes back (Bytes) as exactly the input bytes it was read from,
//   has Length() = data + 12, and is valid exactly when its stored CRC is the CRC of type + data;
// - a chunk given new data and type writes out bytes that parse back to a valid chunk with that
//   type and data, and Bytes() does not change the chunk.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "app/image/meta/png_chunks.h"

namespace {

using app::image::meta::ParsedPNGChunk;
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
  Check(chunk.Data().size() == length);
  Check(chunk.Length() == static_cast<std::uint32_t>(length + 12u));
  Check(!chunk.IsDirty());
  const auto bytes = chunk.Bytes();
  Check(bytes.size() == std::size_t{length} + 12);
  Check(std::equal(bytes.begin(), bytes.end(), at.begin()));
  const std::uint32_t stored = BE32(at.data() + 8 + length);
  Check(chunk.IsValid() == (stored == PNGCRC32(at.subspan(4, std::size_t{length} + 4))));
}

void CheckEdit(PNGChunk chunk, std::span<const std::uint8_t> new_data) {
  const std::string type = "fuZz";
  Check(!chunk.SetType(type));
  chunk.SetData(new_data);
  const auto first = chunk.Bytes();
  Check(chunk.IsDirty());
  Check(chunk.Bytes() == first);
  const ParsedPNGChunk back = ParsePNGChunk(first);
  Check(!back.err);
  Check(back.chunk.IsValid());
  Check(back.chunk.TypeName() == type);
  Check(std::equal(back.chunk.Data().begin(), back.chunk.Data().end(), new_data.begin(),
                   new_data.end()));
  const auto crc = chunk.CRC();
  Check(!chunk.IsDirty() && chunk.IsValid());
  Check(std::equal(crc.begin(), crc.end(), first.end() - 4));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  Check(PNGExistColorProfile(input) == ReferenceWalk(input));

  // Walk every chunk that fits, checking each one; edit the first.
  bool edited = false;
  for (std::size_t pos = std::min<std::size_t>(8, size); size - pos >= 2;) {
    const auto at = input.subspan(pos);
    const ParsedPNGChunk parsed = ParsePNGChunk(at);
    if (parsed.err) {
      Check(parsed.chunk.Data().empty() && !parsed.chunk.IsValid());
      break;
    }
    CheckParsedChunk(at, parsed.chunk);
    if (!edited) {
      CheckEdit(parsed.chunk, input.subspan(pos + parsed.chunk.Data().size() + 12));
      edited = true;
    }
    pos += parsed.chunk.Data().size() + 12;
  }
  return 0;
}
