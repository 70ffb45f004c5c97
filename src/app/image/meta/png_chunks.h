// PNG files at chunk level: reading one chunk as a view of its buffer, the walk that tells whether
// a PNG carries colour information, and PNG's CRC-32. Pure functions over caller-owned bytes; no
// library is linked, so the fuzz target builds from this file alone.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "app/base/error.h"

namespace app::image::meta {

// ParsePNGChunk: the buffer cannot hold the chunk its length field announces ("LEN ERROR").
extern const Error ErrPNGChunkLength;

// The IEEE CRC-32 that PNG prescribes (the one zlib's crc32 computes), over `bytes` continuing
// from `crc` (0 to start).
std::uint32_t PNGCRC32(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0);

// One chunk as it stands in a file: 4-byte big-endian data length, 4-byte type, data, 4-byte
// big-endian CRC-32 over type and data. The data is a view of the parsed buffer, which must
// outlive the chunk.
struct PNGChunk {
  std::array<std::uint8_t, 4> type{};
  std::span<const std::uint8_t> data;
  std::uint32_t crc = 0;  // as stored; not checked

  // The type bytes as text ("IHDR").
  std::string TypeName() const { return std::string(type.begin(), type.end()); }
  // Size of the chunk in the file: data length + 12.
  std::uint64_t Length() const { return data.size() + 12; }
};

// Reads the chunk at the start of `buffer`. ErrPNGChunkLength when the buffer is shorter than the
// chunk its length field announces (or shorter than 4 bytes).
std::expected<PNGChunk, Error> ParsePNGChunk(std::span<const std::uint8_t> buffer);

// True when a chunk of type "sRGB", "gAMA" or "iCCP" (exact case) comes, in the walk over the
// chunks after the 8-byte signature, before the end of the buffer or the first chunk that does
// not fit. The signature is not checked and a broken file is never an error.
bool PNGExistColorProfile(std::span<const std::uint8_t> png);

}  // namespace app::image::meta
