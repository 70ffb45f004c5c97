// The TIFF structure inside an EXIF block, read in its two ways:
// - Decoding (the EXIF reader's view): the IFD chain of TIFF data held in memory, every entry and
//   its values. Tolerant of broken entries (one that cannot be decoded ends its directory's
//   list). Values are views into the shared TIFF bytes, so a decoded Tiff costs memory in
//   proportion to its entry count, never to the value sizes the entries claim.
// - The chain walk (for cutting the thumbnail out of EXIF segments): entry counts and
//   next-directory links only, over the segment's own bytes, so a link can be rewritten in place.
// Thread-safety: both are stateless; a decoded Tiff is immutable and may be shared; an IfdChain
// views bytes that belong to one task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/base/bytes.h"
#include "app/base/error.h"
#include "app/base/seekable_reader.h"

namespace app::image::meta::tiff {

using base::ByteOrder;

// ---- Decoding ----

// TIFF 6.0 field types.
enum DataType : std::uint16_t {
  kByte = 1,
  kAscii = 2,
  kShort = 3,
  kLong = 4,
  kRational = 5,
  kSByte = 6,
  kUndefined = 7,
  kSShort = 8,
  kSLong = 9,
  kSRational = 10,
  kFloat = 11,
  kDouble = 12,
};

// How an entry's values read: integers, floating point, numerator/denominator pairs, text up to
// the first zero byte, raw bytes, or a type outside the table.
enum class Format { kInt, kFloat, kRational, kString, kUndefined, kOther };

// Size in bytes of one value of `type`; 0 for a type outside 1..12.
std::size_t TypeSize(std::uint16_t type);

// A cursor over TIFF bytes: reads move it; View reads anywhere without moving it.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data, std::size_t position = 0)
      : data_(data), pos_(position) {}

  // Fills `out` completely or fails: "EOF" when no byte was left, "unexpected EOF" when some
  // were. The cursor moves past whatever was read.
  Error ReadFull(std::span<std::uint8_t> out);
  // The `length` bytes at `offset`, as a view; empty when they are not all inside the data.
  std::span<const std::uint8_t> View(std::uint64_t offset, std::uint64_t length) const;
  // Moves the cursor by `n` bytes (it may go past the end; later reads then fail).
  void Skip(std::size_t n) { pos_ = n > SIZE_MAX - pos_ ? SIZE_MAX : pos_ + n; }
  // Moves the cursor to `position`; a negative position fails and leaves it where it was.
  Error Seek(std::int64_t position);

  std::size_t Position() const { return pos_; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_;
};

// "unexpected EOF": a read that ended part way through.
extern const Error ErrUnexpectedEOF;

// One directory entry.
struct Tag {
  std::uint16_t Id = 0;
  std::uint16_t Type = 0;
  std::uint32_t Count = 0;
  // The value bytes (Count x the type size of them), a view into the TIFF data.
  std::span<const std::uint8_t> Val;
  // Offset of the value bytes when they do not fit into the entry (0 otherwise).
  std::uint32_t ValOffset = 0;
  ByteOrder order = ByteOrder::kLittleEndian;
  Format format = Format::kOther;

  // The i-th value as an integer. Fails with "cannot convert tag type '<type>' into 'int'" when
  // the format is not int, and with "tiff: value index <i> out of range" past the last value.
  std::expected<std::int64_t, Error> Int(std::size_t i) const;
  // The text of an ASCII entry up to its first zero byte ("" for another format).
  std::string StringVal() const;
};

struct Dir {
  std::vector<Tag> Tags;
  std::int32_t Next = 0;  // offset of the next directory as read (0: none)
};

struct Tiff {
  std::vector<Dir> Dirs;  // the IFD chain, IFD0 first
  ByteOrder Order = ByteOrder::kLittleEndian;
  // The TIFF bytes every Tag's Val points into; kept alive by every copy of the Tiff.
  std::shared_ptr<const std::vector<std::uint8_t>> Data;
};

// Longest IFD chain Decode follows: an EXIF block has two or three directories, so a longer chain
// is a crafted one ("tiff: too many IFDs"), refused before it can cost memory.
inline constexpr std::size_t kMaxDirs = 64;

// One entry at the reader's position. Errors: "tiff: tag id read failed: ", "tiff: tag type read
// failed: ", "tiff: tag component count read failed: " (with the cause), "invalid Count offset in
// tag", "zero length tag value", "tiff: short read of tag value", "tiff: tag offset read failed: "
// (with the cause). The reader is left wherever the failure happened.
std::expected<Tag, Error> DecodeTag(Reader& r, ByteOrder order);

// The directory at the reader's position: entry count, entries (the first that fails to decode
// ends the list without an error) and the next-directory offset. Errors: "tiff: failed to read
// IFD tag count: " and "tiff: falied to read offset to next IFD: ", each with the cause.
std::expected<Dir, Error> DecodeDir(Reader& r, ByteOrder order);

// Decodes TIFF data held in memory: byte order mark, the 42 marker, then the IFD chain. Errors:
// "tiff: could not read tiff byte order", "tiff: could not find special tiff marker", "tiff: could
// not read offset to first IFD", "tiff: seek to IFD failed", "tiff: seek offset after EOF",
// "tiff: recursive IFD", "tiff: too many IFDs", or a directory's error unchanged.
std::expected<Tiff, Error> Decode(std::shared_ptr<const std::vector<std::uint8_t>> data);

// Reads the rest of the stream ("tiff: could not read data" on a read error) and decodes it.
std::expected<Tiff, Error> Decode(base::SeekableReader& r);

// ---- The chain walk ----

// Walk errors, fixed for the process.
extern const Error ErrTiffTooShort;    // "tiff length < 8"
extern const Error ErrNotTiff;         // "not tiffBuf": the value at offset 2 is not 42
extern const Error ErrIfdOutOfBounds;  // an IFD, its entries or its next-IFD link lie past the end

// One image file directory: its entry count and next-IFD link, over the bytes from its first
// byte to the end of the TIFF data (shared with the segment, not copied).
struct IFD {
  std::uint16_t TagCount = 0;
  // 2 + 12 * TagCount, modulo 65536: where the next-IFD link stands, from the IFD's first byte.
  std::uint16_t EndPosition = 0;
  // The link as read, or 0 when it pointed further than the bytes from this IFD to the end.
  std::uint32_t NextIfdOffset = 0;
  std::span<std::uint8_t> raw;
  ByteOrder order = ByteOrder::kLittleEndian;

  // Writes `offset` over the link in `raw` (so in the segment); NextIfdOffset keeps the old value.
  // parseIFD guarantees the four bytes exist; a hand-made IFD without them is left unchanged.
  void SetNextIfdOffset(std::uint32_t offset);
};

// The walked chain: any byte order mark other than "MM" reads as little-endian.
struct IfdChain {
  std::vector<IFD> Ifds;  // chain order, IFD0 first
  ByteOrder Order = ByteOrder::kLittleEndian;
  std::span<std::uint8_t> raw;  // the TIFF data, shared with the segment
};

// Reads the header and the IFD chain. A link back to an IFD already in the chain ends the chain
// there, like a link past the data: the IFDs read so far are sound, and the walk stays finite.
std::expected<IfdChain, Error> parseTiff(std::span<std::uint8_t> tiff);

// Reads the IFD at the start of `ifd` (the bytes from its first byte to the end of the TIFF
// data). ErrIfdOutOfBounds when the count, the entries or the link do not fit.
std::expected<IFD, Error> parseIFD(std::span<std::uint8_t> ifd, ByteOrder order);

// The IFD that `ifd` links to; none when the link is 0. ErrIfdOutOfBounds when the link points at
// or past the end of `tiff` or the IFD there does not fit.
std::expected<std::optional<IFD>, Error> nextIFD(std::span<std::uint8_t> tiff, const IFD& ifd,
                                                 ByteOrder order);

}  // namespace app::image::meta::tiff
