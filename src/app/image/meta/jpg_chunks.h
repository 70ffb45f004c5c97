// JPEG marker segments: splits the header of a JPEG stream (up to the entropy-coded data of the
// first scan) into segments plus an opaque tail, views and edits APP1 segments (EXIF, XMP) and
// writes the stream back; an unedited list is written back byte for byte. Not thread-safe: a
// JPGChunks and its segments belong to the one task that parsed them.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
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

// Receives the notice lines of parsing and editing ("data short, ...", "get exif ..."), each
// ending in a line feed. The parser prints nothing itself; an empty sink drops them.
using NoticeSink = std::function<void(std::string_view line)>;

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

class JPGChunks;

// Reads segments until none begins. ErrInvalidChunkStart ends the list without error; any other
// error fails the parse. The reader must stay alive and readable until Bytes() has been called on
// the result.
std::expected<JPGChunks, Error> ParseJPGChunksFromReader(base::SeekableReader& r,
                                                         const NoticeSink& notices = {});

// The same over bytes that the result keeps.
std::expected<JPGChunks, Error> ParseJPGChunks(std::vector<std::uint8_t> blob,
                                               const NoticeSink& notices = {});

// A parsed stream: shared segment records in stream order, then the unparsed tail, read lazily
// from the parsed reader by Bytes(). Edits build new lists over the same records, so a record
// changed in place shows in every list that holds it. Move-only (it owns the pending tail read).
class JPGChunks {
 public:
  JPGChunks() = default;
  JPGChunks(JPGChunks&&) = default;
  JPGChunks& operator=(JPGChunks&&) = default;

  std::vector<std::shared_ptr<JPGChunk>> Chunks;

  // Every segment's bytes in order, without the tail.
  std::vector<std::uint8_t> Data() const;
  // The whole stream: Data() and the tail. The first call reads the tail from the reader; a read
  // error leaves the tail unread.
  std::expected<std::vector<std::uint8_t>, Error> Bytes();

  // Drops the XMP and extended-XMP APP1 segments. Never fails.
  void StripXMP();
  // Cuts IFD1 and the thumbnail out of every EXIF segment, giving the "get exif" lines to
  // `notices`. Stops at the first EXIF segment whose TIFF data cannot be walked and returns that
  // error; one whose IFD1 starts before IFD0 ends is refused with ErrIfd1BeforeIfd0End.
  Error StripThumbnail(const NoticeSink& notices = {});

  // The first segment whose APP1 key is exactly "Exif", or null.
  std::shared_ptr<JPGChunk> GetExif() const;

  // Inserts the segment built from `app1` in front of the first APP1 segment, or right after the
  // first segment (SOI) when there is none or it stands at index 0. An empty list gets it as
  // its only segment.
  void SetFirstApp1(const APP1& app1);

 private:
  friend std::expected<JPGChunks, Error> ParseJPGChunksFromReader(base::SeekableReader& r,
                                                                  const NoticeSink& notices);
  friend std::expected<JPGChunks, Error> ParseJPGChunks(std::vector<std::uint8_t> blob,
                                                        const NoticeSink& notices);

  int FirstApp1Index() const;

  std::optional<std::vector<std::uint8_t>> left_;  // the tail, once read
  base::SeekableReader* r_ = nullptr;              // null: nothing to read, the tail is empty
  std::unique_ptr<base::SeekableReader> owned_;    // set when the list owns its input
};

// StripThumbnail refuses to cut an EXIF segment whose IFD1 starts before IFD0 ends.
extern const Error ErrIfd1BeforeIfd0End;

// Reads one segment at the reader's position. ErrInvalidChunkStart when none begins there (the
// reader is moved back to where it stood); a payload the input cannot fill gives the notice
// "data short, total N, needed M", stays consumed, and also gives ErrInvalidChunkStart. Read
// errors, including ErrEOF, come back unchanged.
std::expected<JPGChunk, Error> ParserJPGChunkFromReader(base::SeekableReader& r,
                                                        const NoticeSink& notices = {});

}  // namespace app::image::meta
