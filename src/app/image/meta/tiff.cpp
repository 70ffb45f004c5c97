/*
 * Reads TIFF directory chains in two separate ways that share little more than the byte-order
 * helpers. Decode checks the header, then lets DecodeDir and DecodeTag pull entries through a
 * bounds-checked Reader; the resulting tags view the bytes that the returned Tiff keeps alive.
 * parseTiff instead steps over the entries with parseIFD and nextIFD, recording where each
 * next-directory link stands, so that SetNextIfdOffset can rewrite it in the caller's buffer. Both
 * remember visited offsets so that a circular chain ends: Decode reports an error, while parseTiff
 * keeps the directories read so far.
 */
#include "app/image/meta/tiff.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace app::image::meta::tiff {

using base::ErrEOF;

const Error ErrUnexpectedEOF = Error::New("unexpected EOF");
const Error ErrTiffTooShort = Error::New("tiff length < 8");
const Error ErrNotTiff = Error::New("not tiffBuf");
const Error ErrIfdOutOfBounds = Error::New("tiff: IFD outside the TIFF data");

namespace {

Error Wrap(std::string_view prefix, const Error& cause) {
  return Error::New(std::string(prefix) + std::string(cause.Text()));
}

std::expected<std::uint16_t, Error> Read16(Reader& r, ByteOrder order) {
  std::uint8_t b[2];
  if (Error err = r.ReadFull(b)) return std::unexpected(err);
  return base::Read16(b, order);
}

std::expected<std::uint32_t, Error> Read32(Reader& r, ByteOrder order) {
  std::uint8_t b[4];
  if (Error err = r.ReadFull(b)) return std::unexpected(err);
  return base::Read32(b, order);
}

// DecodeTag refuses types outside the table before it asks for their format, because TypeSize
// gives them 0. A decoded tag therefore never carries kOther.
Format FormatOf(std::uint16_t type) {
  switch (type) {
    case kByte:
    case kShort:
    case kLong:
    case kSByte:
    case kSShort:
    case kSLong:
      return Format::kInt;
    case kRational:
    case kSRational:
      return Format::kRational;
    case kFloat:
    case kDouble:
      return Format::kFloat;
    case kAscii:
      return Format::kString;
    case kUndefined:
      return Format::kUndefined;
    default:
      return Format::kOther;
  }
}

// The lower-case name of a field type ("short", "rational", "signed long", ...).
std::string TypeName(std::uint16_t type) {
  switch (type) {
    case kByte:
      return "byte";
    case kAscii:
      return "ascii";
    case kShort:
      return "short";
    case kLong:
      return "long";
    case kRational:
      return "rational";
    case kSByte:
      return "signed byte";
    case kUndefined:
      return "undefined";
    case kSShort:
      return "signed short";
    case kSLong:
      return "signed long";
    case kSRational:
      return "signed rational";
    case kFloat:
      return "float";
    case kDouble:
      return "double";
    default:
      return "unknown type " + std::to_string(type);
  }
}

std::string FormatName(Format format) {
  switch (format) {
    case Format::kInt:
      return "int";
    case Format::kFloat:
      return "float";
    case Format::kRational:
      return "rational";
    case Format::kString:
      return "string";
    case Format::kUndefined:
      return "undefined";
    case Format::kOther:
      break;
  }
  return "other";
}

}  // namespace

std::size_t TypeSize(std::uint16_t type) {
  switch (type) {
    case kByte:
    case kAscii:
    case kSByte:
    case kUndefined:
      return 1;
    case kShort:
    case kSShort:
      return 2;
    case kLong:
    case kSLong:
    case kFloat:
      return 4;
    case kRational:
    case kSRational:
    case kDouble:
      return 8;
    // Zero doubles as the mark of an unknown type: DecodeTag then computes a size of 0 and refuses
    // the entry, and Tag::Int reports the index as out of range.
    default:
      return 0;
  }
}

// ---- Reader ----

Error Reader::ReadFull(std::span<std::uint8_t> out) {
  if (out.empty()) return Error();
  // Skip and Seek may leave the cursor past the end, where a plain subtraction would wrap to a
  // huge count.
  const std::size_t left = pos_ < data_.size() ? data_.size() - pos_ : 0;
  const std::size_t n = std::min(left, out.size());
  if (n > 0) std::memcpy(out.data(), data_.data() + pos_, n);
  Skip(n);
  if (n == out.size()) return Error();
  // With 2 bytes left, a request for 4 copies those 2, moves the cursor to the end and gives
  // ErrUnexpectedEOF; the next request finds nothing and gives ErrEOF.
  return n == 0 ? ErrEOF : ErrUnexpectedEOF;
}

std::span<const std::uint8_t> Reader::View(std::uint64_t offset, std::uint64_t length) const {
  // The offset is tested first so that the subtraction cannot wrap, and offset + length is never
  // formed, so it cannot overflow. In 100 bytes, offset 90 with length 10 passes and length 11
  // gives an empty view.
  if (offset > data_.size() || length > data_.size() - offset) return {};
  return data_.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
}

Error Reader::Seek(std::int64_t position) {
  if (position < 0) {
    static const Error kNegative = Error::New("negative position");
    return kNegative;
  }
  // Only negative positions are refused. One past the end is accepted here and shows up as ErrEOF
  // at the next non-empty read.
  pos_ = static_cast<std::size_t>(position);
  return Error();
}

// ---- Tag ----

std::expected<std::int64_t, Error> Tag::Int(std::size_t i) const {
  if (format != Format::kInt) {
    return std::unexpected(Error::New("cannot convert tag type '" + TypeName(Type) + "' into '" +
                                      FormatName(Format::kInt) + "'"));
  }
  const std::size_t size = TypeSize(Type);
  // Val is checked as well as Count because a Tag can be filled in by hand with fewer bytes than
  // Count claims. Three shorts take 6 bytes: index 2 needs all 6 and passes, index 3 fails on
  // Count.
  if (i >= Count || size == 0 || (i + 1) * size > Val.size()) {
    return std::unexpected(Error::New("tiff: value index " + std::to_string(i) + " out of range"));
  }
  const std::uint8_t* p = Val.data() + i * size;
  // Signed types are cast to their own width before widening, which keeps the sign: byte 0xFF
  // reads as 255 for kByte and as -1 for kSByte. A kLong of 0xFFFFFFFF stays 4294967295.
  switch (Type) {
    case kByte:
      return p[0];
    case kSByte:
      return static_cast<std::int8_t>(p[0]);
    case kShort:
      return base::Read16(p, order);
    case kSShort:
      return static_cast<std::int16_t>(base::Read16(p, order));
    case kLong:
      return base::Read32(p, order);
    default:  // kSLong
      return static_cast<std::int32_t>(base::Read32(p, order));
  }
}

std::string Tag::StringVal() const {
  if (format != Format::kString) return "";
  // Without a zero byte the search stops at the end of Val, so an unterminated text is returned
  // whole.
  const auto end = std::find(Val.begin(), Val.end(), std::uint8_t{0});
  return std::string(Val.begin(), end);
}

// ---- Decoding ----

std::expected<Tag, Error> DecodeTag(Reader& r, ByteOrder order) {
  Tag t;
  t.order = order;
  const auto id = Read16(r, order);
  if (!id) return std::unexpected(Wrap("tiff: tag id read failed: ", id.error()));
  t.Id = *id;
  const auto type = Read16(r, order);
  if (!type) return std::unexpected(Wrap("tiff: tag type read failed: ", type.error()));
  t.Type = *type;
  const auto count = Read32(r, order);
  if (!count) {
    return std::unexpected(Wrap("tiff: tag component count read failed: ", count.error()));
  }
  t.Count = *count;
  if (t.Count == UINT32_MAX) return std::unexpected(Error::New("invalid Count offset in tag"));

  // At most 8 x (2^32 - 2): no overflow in 64 bits.
  const std::uint64_t size = std::uint64_t{TypeSize(t.Type)} * t.Count;
  // Reached for a Count of 0 and for a type that TypeSize does not know. DecodeDir ends its list
  // at such an entry.
  if (size == 0) return std::unexpected(Error::New("zero length tag value"));
  // Up to four value bytes sit in the entry itself; larger values leave an offset there. Two
  // shorts (4 bytes) are inline, three shorts (6 bytes) are elsewhere.
  if (size > 4) {
    const auto offset = Read32(r, order);
    if (!offset) {
      return std::unexpected(Wrap("tiff: tag value offset read failed: ", offset.error()));
    }
    t.ValOffset = *offset;
    // View does not move the cursor, so it stays right behind this 12-byte entry. As size is not 0
    // here, an empty view can only mean that the range leaves the data.
    t.Val = r.View(t.ValOffset, size);
    if (t.Val.empty()) return std::unexpected(Error::New("tiff: short read of tag value"));
  } else {
    // The position is saved before ReadFull moves the cursor. The local array only proves that the
    // bytes exist; Val has to view the TIFF data, since the array dies with this call.
    const std::size_t at = r.Position();
    std::uint8_t value[4];
    if (Error err = r.ReadFull(std::span<std::uint8_t>(value, static_cast<std::size_t>(size)))) {
      return std::unexpected(Wrap("tiff: tag offset read failed: ", err));
    }
    t.Val = r.View(at, size);
    // Steps over the unused rest of the value field so that the next entry starts in the right
    // place: one short uses 2 bytes and skips 2.
    r.Skip(static_cast<std::size_t>(4 - size));
  }
  t.format = FormatOf(t.Type);
  return t;
}

std::expected<Dir, Error> DecodeDir(Reader& r, ByteOrder order) {
  const auto count = Read16(r, order);
  if (!count) return std::unexpected(Wrap("tiff: failed to read IFD tag count: ", count.error()));
  Dir dir;
  // The count is taken as signed: 0x8000 and above become negative, the loop does not run, and the
  // link is read directly after the count.
  const int entries = static_cast<std::int16_t>(*count);
  for (int i = 0; i < entries; ++i) {
    auto tag = DecodeTag(r, order);
    if (!tag) break;  // a broken entry ends the list; the reader stays where it stopped
    dir.Tags.push_back(*std::move(tag));
  }
  const auto next = Read32(r, order);
  if (!next) {
    return std::unexpected(Wrap("tiff: falied to read offset to next IFD: ", next.error()));
  }
  // Offsets from 2^31 upwards turn negative here, and Decode refuses them when it follows the
  // link.
  dir.Next = static_cast<std::int32_t>(*next);
  return dir;
}

std::expected<Tiff, Error> Decode(std::shared_ptr<const std::vector<std::uint8_t>> data) {
  // Null input is treated as empty data, so it fails at the byte order mark instead of being
  // dereferenced.
  if (!data) data = std::make_shared<const std::vector<std::uint8_t>>();
  const std::span<const std::uint8_t> bytes(*data);
  Reader r(bytes);

  const auto fail = [](const char* text) { return std::unexpected(Error::New(text)); };
  std::uint8_t mark[2];
  if (r.ReadFull(mark)) return fail("tiff: could not read tiff byte order");
  ByteOrder order;
  if (mark[0] == 'I' && mark[1] == 'I') {
    order = ByteOrder::kLittleEndian;
  } else if (mark[0] == 'M' && mark[1] == 'M') {
    order = ByteOrder::kBigEndian;
  } else {
    return fail("tiff: could not read tiff byte order");
  }
  const auto magic = Read16(r, order);
  if (!magic || static_cast<std::int16_t>(*magic) != 42) {
    return fail("tiff: could not find special tiff marker");
  }
  const auto first = Read32(r, order);
  if (!first) return fail("tiff: could not read offset to first IFD");

  Tiff tiff;
  tiff.Order = order;
  std::unordered_set<std::int32_t> seen;
  // A first offset of 0 skips the loop and gives a Tiff without directories, not an error.
  for (auto offset = static_cast<std::int32_t>(*first); offset != 0;) {
    if (offset < 0) return fail("tiff: seek to IFD failed");
    if (static_cast<std::size_t>(offset) >= bytes.size())
      return fail("tiff: seek offset after EOF");
    if (tiff.Dirs.size() >= kMaxDirs) return fail("tiff: too many IFDs");
    Reader at(bytes, static_cast<std::size_t>(offset));
    auto dir = DecodeDir(at, order);
    if (!dir) return std::unexpected(dir.error());
    // The current offset is recorded before its link is tested, so a directory linking to itself
    // is caught too. For 8 -> 50 -> 8, the directory at 50 finds 8 already recorded. A link of 0
    // is never in the set, because the loop does not run for it.
    seen.insert(offset);
    if (seen.contains(dir->Next)) return fail("tiff: recursive IFD");
    offset = dir->Next;
    tiff.Dirs.push_back(*std::move(dir));
  }
  // Moving the pointer leaves the vector where it is, so the views already stored in the tags
  // remain valid.
  tiff.Data = std::move(data);
  return tiff;
}

std::expected<Tiff, Error> Decode(base::SeekableReader& r) {
  auto data = std::make_shared<std::vector<std::uint8_t>>();
  if (r.ReadRemaining(*data)) return std::unexpected(Error::New("tiff: could not read data"));
  return Decode(std::shared_ptr<const std::vector<std::uint8_t>>(std::move(data)));
}

// ---- The chain walk ----

void IFD::SetNextIfdOffset(std::uint32_t offset) {
  if (std::size_t{EndPosition} + 4 > raw.size()) return;
  // Uses the IFD's own byte order, so a later walk reads the same number back. With one entry the
  // link occupies bytes 14 to 17 of the IFD.
  base::Write32(raw.data() + EndPosition, offset, order);
}

std::expected<IFD, Error> parseIFD(std::span<std::uint8_t> ifd, ByteOrder order) {
  if (ifd.size() < 2) return std::unexpected(ErrIfdOutOfBounds);
  IFD dir;
  dir.TagCount = base::Read16(ifd.data(), order);
  // The entries and the link must fit; counted without the 16-bit wrap of EndPosition, so a huge
  // entry count cannot wrap around to a link position that seems to fit.
  const std::size_t end = 2 + 12 * std::size_t{dir.TagCount};
  // Two entries put the link at 26, so the IFD needs at least 30 bytes.
  if (end + 4 > ifd.size()) return std::unexpected(ErrIfdOutOfBounds);
  dir.EndPosition = static_cast<std::uint16_t>(end & 0xFFFF);
  dir.NextIfdOffset = base::Read32(ifd.data() + dir.EndPosition, order);
  // A link further than the bytes from this IFD to the end of the data ends the chain.
  if (dir.NextIfdOffset > ifd.size()) dir.NextIfdOffset = 0;
  dir.raw = ifd;
  dir.order = order;
  return dir;
}

std::expected<std::optional<IFD>, Error> nextIFD(std::span<std::uint8_t> tiff, const IFD& ifd,
                                                 ByteOrder order) {
  if (ifd.NextIfdOffset == 0) return std::nullopt;
  if (ifd.NextIfdOffset >= tiff.size()) return std::unexpected(ErrIfdOutOfBounds);
  // Links count from the start of the TIFF data, not from the current IFD, hence the full span as
  // the base.
  auto next = parseIFD(tiff.subspan(ifd.NextIfdOffset), order);
  if (!next) return std::unexpected(next.error());
  return *next;
}

std::expected<IfdChain, Error> parseTiff(std::span<std::uint8_t> tiff) {
  // These 8 bytes cover the reads at offsets 2 and 4 below.
  if (tiff.size() < 8) return std::unexpected(ErrTiffTooShort);
  const ByteOrder order =
      tiff[0] == 'M' && tiff[1] == 'M' ? ByteOrder::kBigEndian : ByteOrder::kLittleEndian;
  if (base::Read16(tiff.data() + 2, order) != 42) return std::unexpected(ErrNotTiff);
  const std::uint32_t ifd0_at = base::Read32(tiff.data() + 4, order);
  if (ifd0_at >= tiff.size()) return std::unexpected(ErrIfdOutOfBounds);
  auto first = parseIFD(tiff.subspan(ifd0_at), order);
  if (!first) return std::unexpected(first.error());

  // Offsets of the IFDs in the chain. A link to one of them would repeat the chain forever; it
  // ends the chain instead, as a link past the data does. Every IFD starts at a new offset, so
  // the chain holds at most tiff.size() IFDs.
  std::vector<bool> seen(tiff.size(), false);
  seen[ifd0_at] = true;
  IfdChain chain;
  chain.Ifds.push_back(*first);
  for (;;) {
    const std::uint32_t link = chain.Ifds.back().NextIfdOffset;
    // The range test comes first because it guards the index into `seen`. A link beyond the data
    // is left to nextIFD, which returns the error.
    if (link == 0 || (link < tiff.size() && seen[link])) break;
    auto next = nextIFD(tiff, chain.Ifds.back(), order);
    if (!next) return std::unexpected(next.error());
    seen[link] = true;
    // The inner optional is empty only for a link of 0, which has already left the loop, so both
    // dereferences hold a value.
    chain.Ifds.push_back(**next);
  }
  chain.Order = order;
  chain.raw = tiff;
  return chain;
}

}  // namespace app::image::meta::tiff
