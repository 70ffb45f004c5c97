// JPEG marker segments: splits the header of a JPEG stream (up to the entropy-coded data of the
// first scan) into segments plus an opaque tail, views and edits APP1 segments (EXIF, XMP) and
// writes the stream back; an unedited list is written back byte for byte. Not thread-safe: a
// JPGChunks and its segments belong to the one task that parsed them.
#pragma once

#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/error.h"
#include "app/base/seekable_reader.h"

namespace app::image::meta {

// No segment begins at the reader's position. Ends a segment list normally.
extern const Error ErrInvalidChunkStart;

struct APP1;

// One marker segment, exactly as read: the marker, the length field (empty for SOI and EOI, or
// after SetData with an empty payload) and the payload.
class JPGChunk {
 public:
  JPGChunk() = default;
  JPGChunk(std::vector<std::uint8_t> mark, std::vector<std::uint8_t> length,
           std::vector<std::uint8_t> data)
      : mark_(std::move(mark)), length_(std::move(length)), data_(std::move(data)) {}

  // The marker type byte (0xE1 for APP1), or 0 when the marker is shorter than two bytes.
  std::uint8_t Type() const { return mark_.size() < 2 ? 0 : mark_[1]; }
  // The marker becomes 0xFF `type`; length field and payload stay.
  void SetType(std::uint8_t type) { mark_ = {0xFF, type}; }

  const std::vector<std::uint8_t>& Data() const { return data_; }
  // Replaces the payload. A non-empty payload gets the length field (size + 2) mod 65536, big
  // endian; an empty one gets no length field. Payloads over 65533 bytes cannot be represented.
  void SetData(std::vector<std::uint8_t> data);

  const std::vector<std::uint8_t>& Mark() const { return mark_; }
  const std::vector<std::uint8_t>& LengthField() const { return length_; }

  // Size in the stream: length field + payload + 2.
  std::uint32_t Length() const {
    return static_cast<std::uint32_t>(length_.size() + data_.size() + 2);
  }
  // Marker, length field and payload as they stand in the stream.
  std::vector<std::uint8_t> Bytes() const;
  void AppendTo(std::vector<std::uint8_t>& out) const;

  // The key/value view of an APP1 segment; none for other types or a payload without a zero byte.
  std::optional<APP1> App1() const;
  // True when App1() would give a view whose key is exactly `key` (without copying the value).
  bool HasApp1Key(std::string_view key) const;

  // "<FFE1 304 [69 120 105 102 0 0 ...]>": marker in hex, Length(), first 20 payload bytes.
  std::string String() const;

 private:
  friend class JPGChunks;  // StripThumbnail shortens EXIF payloads in place
  void SetLengthFromData();

  std::vector<std::uint8_t> mark_;
  std::vector<std::uint8_t> length_;
  std::vector<std::uint8_t> data_;
};

// An APP1 payload split at its first zero byte: the identifier before it and everything after.
struct APP1 {
  std::string Key;
  std::vector<std::uint8_t> Value;

  // The APP1 segment with payload Key, 0x00, Value.
  JPGChunk chunk() const;
};

struct BytesResult {
  std::vector<std::uint8_t> bytes;
  Error err;
};

class JPGChunks;
struct ParseResult;

// Reads segments until none begins. ErrInvalidChunkStart ends the list without error; other
// errors come back with the segments read so far. The reader must stay alive and readable until
// Bytes() has been called on the result.
ParseResult ParseJPGChunksFromReader(base::SeekableReader& r, std::ostream& out = std::cout);

// The same over bytes that the result keeps.
ParseResult ParseJPGChunks(std::vector<std::uint8_t> blob, std::ostream& out = std::cout);

// A parsed stream: shared segment records in stream order, then the unparsed tail, read lazily
// from the parsed reader by Bytes(). Edits build new lists over the same records, so a record
// changed in place shows in every list that holds it. Move-only (it owns the pending tail read).
class JPGChunks {
 public:
  JPGChunks() = default;
  JPGChunks(JPGChunks&&) = default;
  JPGChunks& operator=(JPGChunks&&) = default;

  std::vector<std::shared_ptr<JPGChunk>> Chunks;

  struct Found {
    std::shared_ptr<JPGChunk> chunk;  // null when nothing matched
    int index = -1;
  };
  // The first segment for which `pred` holds, with its index.
  Found Next(const std::function<bool(const JPGChunk&)>& pred) const;

  // Every segment's bytes in order, without the tail.
  std::vector<std::uint8_t> Data() const;
  // The whole stream: Data() and the tail. The first call reads the tail from the reader; a read
  // error gives no bytes and leaves the tail unread.
  BytesResult Bytes();

  // Drops the XMP and extended-XMP APP1 segments. Never fails.
  void StripXMP();
  // Cuts IFD1 and the thumbnail out of every EXIF segment, writing the "get exif" lines to `out`.
  // Stops at the first EXIF segment whose TIFF data cannot be walked and returns that error.
  Error StripThumbnail(std::ostream& out = std::cout);

  // The first segment whose APP1 key is exactly "Exif", or null.
  std::shared_ptr<JPGChunk> GetExif() const;

  struct FirstApp1 {
    std::optional<APP1> app1;
    int index = -1;
  };
  // The first segment that has an APP1 view, with its index.
  FirstApp1 GetFirstApp1() const;
  // Inserts the segment built from `app1` in front of the first APP1 segment, or right after the
  // first segment (SOI) when there is none or it stands at index 0. An empty list gets it as
  // its only segment.
  void SetFirstApp1(const APP1& app1);

 private:
  friend ParseResult ParseJPGChunksFromReader(base::SeekableReader& r, std::ostream& out);
  friend ParseResult ParseJPGChunks(std::vector<std::uint8_t> blob, std::ostream& out);

  int FirstApp1Index() const;

  std::optional<std::vector<std::uint8_t>> left_;  // the tail, once read
  base::SeekableReader* r_ = nullptr;                    // null: nothing to read, the tail is empty
  std::unique_ptr<base::SeekableReader> owned_;          // set when the list owns its input
};

struct ChunkResult {
  JPGChunk chunk;
  Error err;
};

struct ParseResult {
  JPGChunks chunks;  // the segments read before any error, and the reader
  Error err;
};

// Reads one segment at the reader's position. ErrInvalidChunkStart when none begins there (the
// reader is moved back to where it stood); a payload the input cannot fill writes
// "data short, total N, needed M" to `out`, stays consumed, and also gives ErrInvalidChunkStart.
// Read errors, including ErrEOF, come back unchanged.
ChunkResult ParserJPGChunkFromReader(base::SeekableReader& r, std::ostream& out = std::cout);

}  // namespace app::image::meta
