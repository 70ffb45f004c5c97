#include "app/image/meta/tiff.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace app::image::meta::tiff {

using base::ErrEOF;

const Error ErrUnexpectedEOF = Error::New("unexpected EOF");

namespace {

Error Wrap(std::string_view prefix, const Error& cause) {
  return Error::New(std::string(prefix) + std::string(cause.Text()));
}

std::uint16_t U16(const std::uint8_t* p, ByteOrder order) {
  return order == ByteOrder::kLittleEndian ? static_cast<std::uint16_t>(p[0] | (p[1] << 8))
                                           : static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

std::uint32_t U32(const std::uint8_t* p, ByteOrder order) {
  const std::uint32_t a = U16(p, order);
  const std::uint32_t b = U16(p + 2, order);
  return order == ByteOrder::kLittleEndian ? (b << 16) | a : (a << 16) | b;
}

struct U16Result {
  std::uint16_t value = 0;
  Error err;
};
struct U32Result {
  std::uint32_t value = 0;
  Error err;
};

U16Result Read16(Reader& r, ByteOrder order) {
  std::uint8_t b[2];
  if (Error err = r.ReadFull(b)) return {0, err};
  return {U16(b, order), Error()};
}

U32Result Read32(Reader& r, ByteOrder order) {
  std::uint8_t b[4];
  if (Error err = r.ReadFull(b)) return {0, err};
  return {U32(b, order), Error()};
}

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
    default:
      return 0;
  }
}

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

// ---- Reader ----

Error Reader::ReadFull(std::span<std::uint8_t> out) {
  if (out.empty()) return Error();
  const std::size_t left = pos_ < data_.size() ? data_.size() - pos_ : 0;
  const std::size_t n = std::min(left, out.size());
  if (n > 0) std::memcpy(out.data(), data_.data() + pos_, n);
  Skip(n);
  if (n == out.size()) return Error();
  return n == 0 ? ErrEOF : ErrUnexpectedEOF;
}

std::span<const std::uint8_t> Reader::View(std::uint64_t offset, std::uint64_t length) const {
  if (offset > data_.size() || length > data_.size() - offset) return {};
  return data_.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
}

Error Reader::Seek(std::int64_t position) {
  if (position < 0) {
    static const Error kNegative = Error::New("negative position");
    return kNegative;
  }
  pos_ = static_cast<std::size_t>(position);
  return Error();
}

// ---- Tag ----

IntResult Tag::Int(std::size_t i) const {
  if (format != Format::kInt) {
    return {0, Error::New("cannot convert tag type '" + TypeName(Type) + "' into '" +
                          FormatName(Format::kInt) + "'")};
  }
  const std::size_t size = TypeSize(Type);
  if (i >= Count || size == 0 || (i + 1) * size > Val.size()) {
    return {0, Error::New("tiff: value index " + std::to_string(i) + " out of range")};
  }
  const std::uint8_t* p = Val.data() + i * size;
  switch (Type) {
    case kByte:
      return {p[0], Error()};
    case kSByte:
      return {static_cast<std::int8_t>(p[0]), Error()};
    case kShort:
      return {U16(p, order), Error()};
    case kSShort:
      return {static_cast<std::int16_t>(U16(p, order)), Error()};
    case kLong:
      return {U32(p, order), Error()};
    default:  // kSLong
      return {static_cast<std::int32_t>(U32(p, order)), Error()};
  }
}

std::string Tag::StringVal() const {
  if (format != Format::kString) return "";
  const auto end = std::find(Val.begin(), Val.end(), std::uint8_t{0});
  return std::string(Val.begin(), end);
}

// ---- decoding ----

TagResult DecodeTag(Reader& r, ByteOrder order) {
  TagResult result;
  Tag& t = result.tag;
  t.order = order;
  const U16Result id = Read16(r, order);
  if (id.err) return {t, Wrap("tiff: tag id read failed: ", id.err)};
  t.Id = id.value;
  const U16Result type = Read16(r, order);
  if (type.err) return {t, Wrap("tiff: tag type read failed: ", type.err)};
  t.Type = type.value;
  const U32Result count = Read32(r, order);
  if (count.err) return {t, Wrap("tiff: tag component count read failed: ", count.err)};
  t.Count = count.value;
  if (t.Count == UINT32_MAX) return {t, Error::New("invalid Count offset in tag")};

  // At most 8 x (2^32 - 2): no overflow in 64 bits.
  const std::uint64_t size = std::uint64_t{TypeSize(t.Type)} * t.Count;
  if (size == 0) return {t, Error::New("zero length tag value")};
  if (size > 4) {
    const U32Result offset = Read32(r, order);
    if (offset.err) return {t, Wrap("tiff: tag value offset read failed: ", offset.err)};
    t.ValOffset = offset.value;
    t.Val = r.View(t.ValOffset, size);
    if (t.Val.empty()) return {t, Error::New("tiff: short read of tag value")};
  } else {
    const std::size_t at = r.Position();
    std::uint8_t value[4];
    if (Error err = r.ReadFull(std::span<std::uint8_t>(value, static_cast<std::size_t>(size)))) {
      return {t, Wrap("tiff: tag offset read failed: ", err)};
    }
    t.Val = r.View(at, size);
    r.Skip(static_cast<std::size_t>(4 - size));
  }
  t.format = FormatOf(t.Type);
  return result;
}

DirResult DecodeDir(Reader& r, ByteOrder order) {
  DirResult result;
  const U16Result count = Read16(r, order);
  if (count.err) {
    result.err = Wrap("tiff: failed to read IFD tag count: ", count.err);
    return result;
  }
  const int entries = static_cast<std::int16_t>(count.value);
  for (int i = 0; i < entries; ++i) {
    TagResult tag = DecodeTag(r, order);
    if (tag.err) break;  // a broken entry ends the list; the reader stays where it stopped
    result.dir.Tags.push_back(std::move(tag.tag));
  }
  const U32Result next = Read32(r, order);
  if (next.err) {
    result.err = Wrap("tiff: falied to read offset to next IFD: ", next.err);
    return result;
  }
  result.next = static_cast<std::int32_t>(next.value);
  return result;
}

TiffResult Decode(std::shared_ptr<const std::vector<std::uint8_t>> data) {
  TiffResult result;
  if (!data) data = std::make_shared<const std::vector<std::uint8_t>>();
  const std::span<const std::uint8_t> bytes(*data);
  Reader r(bytes);

  std::uint8_t mark[2];
  if (r.ReadFull(mark)) return {{}, Error::New("tiff: could not read tiff byte order")};
  ByteOrder order;
  if (mark[0] == 'I' && mark[1] == 'I') {
    order = ByteOrder::kLittleEndian;
  } else if (mark[0] == 'M' && mark[1] == 'M') {
    order = ByteOrder::kBigEndian;
  } else {
    return {{}, Error::New("tiff: could not read tiff byte order")};
  }
  const U16Result magic = Read16(r, order);
  if (magic.err || static_cast<std::int16_t>(magic.value) != 42) {
    return {{}, Error::New("tiff: could not find special tiff marker")};
  }
  const U32Result first = Read32(r, order);
  if (first.err) return {{}, Error::New("tiff: could not read offset to first IFD")};

  Tiff tiff;
  tiff.Order = order;
  std::unordered_set<std::int32_t> seen;
  for (auto offset = static_cast<std::int32_t>(first.value); offset != 0;) {
    if (offset < 0) return {{}, Error::New("tiff: seek to IFD failed")};
    if (static_cast<std::size_t>(offset) >= bytes.size()) {
      return {{}, Error::New("tiff: seek offset after EOF")};
    }
    if (tiff.Dirs.size() >= kMaxDirs) return {{}, Error::New("tiff: too many IFDs")};
    Reader at(bytes, static_cast<std::size_t>(offset));
    DirResult dir = DecodeDir(at, order);
    if (dir.err) return {{}, dir.err};
    seen.insert(offset);
    if (seen.contains(dir.next)) return {{}, Error::New("tiff: recursive IFD")};
    tiff.Dirs.push_back(std::move(dir.dir));
    offset = dir.next;
  }
  tiff.Data = std::move(data);
  return {std::move(tiff), Error()};
}

TiffResult Decode(base::SeekableReader& r) {
  auto data = std::make_shared<std::vector<std::uint8_t>>();
  if (r.ReadRemaining(*data)) return {{}, Error::New("tiff: could not read data")};
  return Decode(std::shared_ptr<const std::vector<std::uint8_t>>(std::move(data)));
}

}  // namespace app::image::meta::tiff
