#include "app/image/meta/png_chunks.h"

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "app/base/bytes.h"

namespace app::image::meta {

const Error ErrPNGChunkLength = Error::New("LEN ERROR");

namespace {

// Reflected table of the IEEE polynomial 0xEDB88320. Kept here rather than taken from zlib so
// that the chunk code (and its fuzz target) links against nothing.
constexpr std::array<std::uint32_t, 256> MakeCRCTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}

constexpr std::array<std::uint32_t, 256> kCRCTable = MakeCRCTable();

bool IsColourChunkType(std::span<const std::uint8_t, 4> type) {
  const std::string_view name(reinterpret_cast<const char*>(type.data()), type.size());
  return name == "sRGB" || name == "gAMA" || name == "iCCP";
}

}  // namespace

std::uint32_t PNGCRC32(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
  crc = ~crc;
  for (const std::uint8_t b : bytes) crc = kCRCTable[(crc ^ b) & 0xFFu] ^ (crc >> 8);
  return ~crc;
}

std::expected<PNGChunk, Error> ParsePNGChunk(std::span<const std::uint8_t> buffer) {
  if (buffer.size() < 4) return std::unexpected(ErrPNGChunkLength);
  const std::uint64_t length = base::ReadBE32(buffer.data());
  // 64-bit arithmetic: a length near 2^32 must not wrap around to a small chunk.
  if (buffer.size() < length + 12) return std::unexpected(ErrPNGChunkLength);

  PNGChunk chunk;
  std::copy_n(buffer.begin() + 4, 4, chunk.type.begin());
  chunk.data = buffer.subspan(8, static_cast<std::size_t>(length));
  chunk.crc = base::ReadBE32(buffer.data() + 8 + length);
  return chunk;
}

bool PNGExistColorProfile(std::span<const std::uint8_t> png) {
  // Positions are 64-bit, so even a buffer past 4 GiB cannot make the walk wrap around; below
  // that size this is the same walk as with 32-bit positions.
  std::size_t pos = 8;
  while (pos < png.size() && png.size() - pos >= 2) {
    const auto chunk = ParsePNGChunk(png.subspan(pos));
    if (!chunk) return false;
    if (IsColourChunkType(chunk->type)) return true;
    pos += chunk->Length();
  }
  return false;
}

}  // namespace app::image::meta
