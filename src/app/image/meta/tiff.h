// TIFF directory decoding for the EXIF reader: the IFD chain of TIFF data held in memory, its
// entries and their values. Tolerant of broken entries (one that cannot be decoded ends its
// directory's list). Decoded values are views into the shared TIFF bytes, so a decoded Tiff costs
// memory in proportion to its entry count, never to the value sizes the entries claim.
// Thread-safety: decoding is stateless; a decoded Tiff is immutable and may be shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/base/error.h"
#include "app/base/seekable_reader.h"

namespace app::image::meta::tiff {


enum class ByteOrder { kLittleEndian, kBigEndian };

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

// The lower-case name of a field type ("short", "rational", "signed long", ...).
std::string TypeName(std::uint16_t type);

// "int", "float", "rational", "string", "undefined" or "other".
std::string FormatName(Format format);

// A cursor over TIFF bytes: reads move it; ReadAt reads anywhere without moving it.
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
  std::span<const std::uint8_t> Data() const { return data_; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_;
};

// "unexpected EOF": a read that ended part way through.
extern const Error ErrUnexpectedEOF;

struct IntResult {
  std::int64_t value = 0;
  Error err;
};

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
  IntResult Int(std::size_t i) const;
  // The text of an ASCII entry up to its first zero byte ("" for another format).
  std::string StringVal() const;
};

struct Dir {
  std::vector<Tag> Tags;
};

struct Tiff {
  std::vector<Dir> Dirs;  // the IFD chain, IFD0 first
  ByteOrder Order = ByteOrder::kLittleEndian;
  // The TIFF bytes every Tag's Val points into; kept alive by every copy of the Tiff.
  std::shared_ptr<const std::vector<std::uint8_t>> Data;
};

struct TagResult {
  Tag tag;
  Error err;
};

struct DirResult {
  Dir dir;
  std::int32_t next = 0;  // offset of the next directory (0: none)
  Error err;
};

struct TiffResult {
  Tiff tiff;  // empty on error
  Error err;
};

// Longest IFD chain Decode follows: an EXIF block has two or three directories, so a longer chain
// is a crafted one ("tiff: too many IFDs"), refused before it can cost memory.
inline constexpr std::size_t kMaxDirs = 64;

// One entry at the reader's position. Errors: "tiff: tag id read failed: ", "tiff: tag type read
// failed: ", "tiff: tag component count read failed: " (with the cause), "invalid Count offset in
// tag", "zero length tag value", "tiff: short read of tag value", "tiff: tag offset read failed: "
// (with the cause). The reader is left wherever the failure happened.
TagResult DecodeTag(Reader& r, ByteOrder order);

// The directory at the reader's position: entry count, entries (the first that fails to decode
// ends the list without an error) and the next-directory offset. Errors: "tiff: failed to read
// IFD tag count: " and "tiff: falied to read offset to next IFD: ", each with the cause.
DirResult DecodeDir(Reader& r, ByteOrder order);

// Decodes TIFF data held in memory: byte order mark, the 42 marker, then the IFD chain. Errors:
// "tiff: could not read tiff byte order", "tiff: could not find special tiff marker", "tiff: could
// not read offset to first IFD", "tiff: seek to IFD failed", "tiff: seek offset after EOF",
// "tiff: recursive IFD", "tiff: too many IFDs", or a directory's error unchanged.
TiffResult Decode(std::shared_ptr<const std::vector<std::uint8_t>> data);

// Reads the rest of the stream ("tiff: could not read data" on a read error) and decodes it.
TiffResult Decode(base::SeekableReader& r);

}  // namespace app::image::meta::tiff
