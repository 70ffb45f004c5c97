// PNG files at chunk level: the chunk record (read, change, write back with a correct CRC) and the
// walk that tells whether a PNG carries colour information. Pure functions over caller-owned bytes;
// a PNGChunk is a plain value for one thread at a time. No <expected>: fuzz builds use C++20.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/error.h"

namespace app::image::meta {

// ParsePNGChunk: the buffer cannot hold the chunk its length field announces ("LEN ERROR").
extern const Error ErrPNGChunkLength;
// SetType: the new type has more than 4 bytes ("type too long").
extern const Error ErrPNGTypeTooLong;
// SetType: the new type has fewer than 4 bytes ("type too short").
extern const Error ErrPNGTypeTooShort;

// The IEEE CRC-32 that PNG prescribes (the one zlib's crc32 computes), over `bytes` continuing
// from `crc` (0 to start).
std::uint32_t PNGCRC32(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0);

struct ParsedPNGChunk;

// One chunk: 4-byte big-endian data length, 4-byte type, data, 4-byte big-endian CRC-32 over type
// and data. A parsed chunk's data is a view of the parsed buffer, which must outlive the chunk
// until SetData replaces it; the fixed 4-byte fields are held by value. The default chunk is the
// empty one: every field is empty (what ParsePNGChunk returns beside an error).
class PNGChunk {
 public:
  PNGChunk() = default;

  // The type bytes as text ("IHDR"); empty for the empty chunk.
  std::string TypeName() const;
  // Sets the type and marks the chunk dirty; a type of other than 4 bytes fails with
  // ErrPNGTypeTooLong / ErrPNGTypeTooShort and leaves the chunk unchanged.
  Error SetType(std::string_view type);

  std::span<const std::uint8_t> Data() const;
  // Copies `data` into the chunk, sets the length field to its size and marks the chunk dirty.
  void SetData(std::span<const std::uint8_t> data);

  // True when the CRC field equals the CRC-32 of type and data (false when it is not 4 bytes).
  bool IsValid() const;
  // True when type or data changed since the CRC field was last computed.
  bool IsDirty() const { return dirty_; }
  // The CRC field; a dirty chunk first recomputes it (RefreshCRC) and becomes clean. The view
  // lasts until the chunk changes or goes away.
  std::span<const std::uint8_t> CRC();
  // Recomputes the CRC field from type and data; leaves the dirty flag as it is.
  void RefreshCRC();

  // length ‖ type ‖ data ‖ CRC, with a freshly computed CRC when dirty; the chunk is not changed.
  std::vector<std::uint8_t> Bytes() const;
  // Size of the chunk in a file: data length + 12.
  std::uint32_t Length() const;
  // "<TYPE {length} [b0 b1 ...]>" with the data length and every data byte in decimal.
  std::string String() const;

 private:
  // A 4-byte field, or no bytes at all in the empty chunk.
  struct Word {
    std::array<std::uint8_t, 4> bytes{};
    bool present = false;
    std::span<const std::uint8_t> View() const {
      return present ? std::span<const std::uint8_t>(bytes) : std::span<const std::uint8_t>();
    }
  };

  friend ParsedPNGChunk ParsePNGChunk(std::span<const std::uint8_t> buffer);

  std::uint32_t ComputeCRC() const;

  Word length_;
  Word type_;
  Word crc_;
  std::span<const std::uint8_t> data_view_;  // used unless owns_data_
  std::vector<std::uint8_t> owned_data_;     // data given to SetData
  bool owns_data_ = false;
  bool dirty_ = false;
};

struct ParsedPNGChunk {
  PNGChunk chunk;
  Error err;
};

// Reads the chunk at the start of `buffer` (the CRC is not checked). A buffer shorter than the
// chunk its length field announces (or shorter than 4 bytes) yields the empty chunk and
// ErrPNGChunkLength.
ParsedPNGChunk ParsePNGChunk(std::span<const std::uint8_t> buffer);

// True when a chunk of type "sRGB", "gAMA" or "iCCP" (exact case) comes, in the walk over the
// chunks after the 8-byte signature, before the end of the buffer or the first chunk that does
// not fit. The signature is not checked and a broken file is never an error.
bool PNGExistColorProfile(std::span<const std::uint8_t> png);

}  // namespace app::image::meta
