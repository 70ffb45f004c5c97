#include "app/image/meta/png_chunks.h"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace app::image::meta {

const Error ErrPNGChunkLength = Error::New("LEN ERROR");
const Error ErrPNGTypeTooLong = Error::New("type too long");
const Error ErrPNGTypeTooShort = Error::New("type too short");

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

std::uint32_t ReadBE32(std::span<const std::uint8_t> b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         std::uint32_t{b[3]};
}

void WriteBE32(std::uint32_t v, std::array<std::uint8_t, 4>& out) {
  out = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
         static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

bool IsColourChunkType(std::string_view name) {
  constexpr std::array<std::string_view, 3> kColourTypes = {"sRGB", "gAMA", "iCCP"};
  return std::find(kColourTypes.begin(), kColourTypes.end(), name) != kColourTypes.end();
}

}  // namespace

std::uint32_t PNGCRC32(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
  crc = ~crc;
  for (const std::uint8_t b : bytes) crc = kCRCTable[(crc ^ b) & 0xFFu] ^ (crc >> 8);
  return ~crc;
}

std::string PNGChunk::TypeName() const {
  const auto type = type_.View();
  return std::string(type.begin(), type.end());
}

Error PNGChunk::SetType(std::string_view type) {
  if (type.size() > 4) return ErrPNGTypeTooLong;
  if (type.size() < 4) return ErrPNGTypeTooShort;
  std::copy(type.begin(), type.end(), type_.bytes.begin());
  type_.present = true;
  dirty_ = true;
  return {};
}

std::span<const std::uint8_t> PNGChunk::Data() const {
  return owns_data_ ? std::span<const std::uint8_t>(owned_data_) : data_view_;
}

void PNGChunk::SetData(std::span<const std::uint8_t> data) {
  owned_data_.assign(data.begin(), data.end());
  owns_data_ = true;
  data_view_ = {};
  WriteBE32(static_cast<std::uint32_t>(owned_data_.size()), length_.bytes);
  length_.present = true;
  dirty_ = true;
}

std::uint32_t PNGChunk::ComputeCRC() const { return PNGCRC32(Data(), PNGCRC32(type_.View())); }

bool PNGChunk::IsValid() const {
  if (!crc_.present) return false;
  return ComputeCRC() == ReadBE32(crc_.bytes);
}

std::span<const std::uint8_t> PNGChunk::CRC() {
  if (dirty_) {
    RefreshCRC();
    dirty_ = false;
  }
  return crc_.View();
}

void PNGChunk::RefreshCRC() {
  WriteBE32(ComputeCRC(), crc_.bytes);
  crc_.present = true;
}

std::vector<std::uint8_t> PNGChunk::Bytes() const {
  const auto data = Data();
  std::vector<std::uint8_t> out;
  out.reserve(data.size() + 12);
  const auto append = [&out](std::span<const std::uint8_t> part) {
    out.insert(out.end(), part.begin(), part.end());
  };
  append(length_.View());
  append(type_.View());
  append(data);
  if (dirty_) {
    std::array<std::uint8_t, 4> fresh{};
    WriteBE32(ComputeCRC(), fresh);
    append(fresh);
  } else {
    append(crc_.View());
  }
  return out;
}

std::uint32_t PNGChunk::Length() const { return static_cast<std::uint32_t>(Data().size() + 12); }

std::string PNGChunk::String() const {
  const std::uint32_t length = length_.present ? ReadBE32(length_.bytes) : 0;
  std::string out = "<" + TypeName() + " {" + std::to_string(length) + "} [";
  bool first = true;
  for (const std::uint8_t b : Data()) {
    if (!first) out += ' ';
    out += std::to_string(b);
    first = false;
  }
  out += "]>";
  return out;
}

ParsedPNGChunk ParsePNGChunk(std::span<const std::uint8_t> buffer) {
  if (buffer.size() < 4) return {PNGChunk(), ErrPNGChunkLength};
  const std::uint64_t length = ReadBE32(buffer);
  // 64-bit arithmetic: a length near 2^32 must not wrap around to a small chunk.
  if (buffer.size() < length + 12) return {PNGChunk(), ErrPNGChunkLength};

  PNGChunk chunk;
  std::copy_n(buffer.begin(), 4, chunk.length_.bytes.begin());
  chunk.length_.present = true;
  std::copy_n(buffer.begin() + 4, 4, chunk.type_.bytes.begin());
  chunk.type_.present = true;
  chunk.data_view_ = buffer.subspan(8, static_cast<std::size_t>(length));
  std::copy_n(buffer.begin() + 8 + static_cast<std::ptrdiff_t>(length), 4,
              chunk.crc_.bytes.begin());
  chunk.crc_.present = true;
  return {std::move(chunk), {}};
}

bool PNGExistColorProfile(std::span<const std::uint8_t> png) {
  // Positions are 64-bit, so even a buffer past 4 GiB cannot make the walk wrap around; below
  // that size this is the same walk as with 32-bit positions.
  std::size_t pos = 8;
  while (pos < png.size() && png.size() - pos >= 2) {
    const ParsedPNGChunk parsed = ParsePNGChunk(png.subspan(pos));
    if (parsed.err) return false;
    if (IsColourChunkType(parsed.chunk.TypeName())) return true;
    pos += parsed.chunk.Data().size() + 12;
  }
  return false;
}

}  // namespace app::image::meta
