// Hand-built TIFF data and JPEG files with an EXIF block for the EXIF reader and thumbnail tests:
// directories are laid out where the test says, and every offset can be patched afterwards to
// point anywhere (past the end, back at a directory, at nonsense). Test-only.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace exif_fixture {

using Bytes = std::vector<std::uint8_t>;

inline Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Tag numbers used by the fixtures.
inline constexpr std::uint16_t kMake = 0x010F;
inline constexpr std::uint16_t kCompression = 0x0103;
inline constexpr std::uint16_t kExifPointer = 0x8769;
inline constexpr std::uint16_t kGpsPointer = 0x8825;
inline constexpr std::uint16_t kInteropPointer = 0xA005;
inline constexpr std::uint16_t kThumbOffset = 0x0201;
inline constexpr std::uint16_t kThumbLength = 0x0202;
inline constexpr std::uint16_t kExposureTime = 0x829A;
inline constexpr std::uint16_t kGpsVersion = 0x0000;
inline constexpr std::uint16_t kInteropIndex = 0x0001;

// One 12-byte directory entry; `field` is the 4-byte value/offset field as stored.
struct Entry {
  std::uint16_t id = 0;
  std::uint16_t type = 0;
  std::uint32_t count = 0;
  std::array<std::uint8_t, 4> field{};
};

// TIFF data under construction: the 8-byte header (IFD0 offset 0 until set), then whatever is
// appended. Offsets are TIFF offsets (from the byte order mark).
class TiffBuilder {
 public:
  explicit TiffBuilder(bool big_endian = false) : big_(big_endian) {
    bytes_ = Text(big_ ? "MM" : "II");
    Append16(42);
    Append32(0);
  }

  // Entries in the builder's byte order.
  Entry Long(std::uint16_t id, std::uint32_t value) const { return {id, 4, 1, Field32(value)}; }
  // A SHORT sits in the first two bytes of the field.
  Entry Short(std::uint16_t id, std::uint16_t value) const {
    Entry e{id, 3, 1, {}};
    e.field[big_ ? 0 : 1] = static_cast<std::uint8_t>(value >> 8);
    e.field[big_ ? 1 : 0] = static_cast<std::uint8_t>(value);
    return e;
  }
  // An entry whose value lives elsewhere (or any raw field value).
  Entry At(std::uint16_t id, std::uint16_t type, std::uint32_t count, std::uint32_t offset) const {
    return {id, type, count, Field32(offset)};
  }

  // Appends a directory and returns its offset.
  std::uint32_t AddIfd(const std::vector<Entry>& entries, std::uint32_t next = 0) {
    const auto at = Size();
    Append16(static_cast<std::uint16_t>(entries.size()));
    for (const Entry& e : entries) {
      Append16(e.id);
      Append16(e.type);
      Append32(e.count);
      bytes_.insert(bytes_.end(), e.field.begin(), e.field.end());
    }
    Append32(next);
    return at;
  }
  // Appends raw bytes and returns their offset.
  std::uint32_t AddBlob(const Bytes& blob) {
    const auto at = Size();
    bytes_.insert(bytes_.end(), blob.begin(), blob.end());
    return at;
  }

  void SetFirstIfd(std::uint32_t offset) { Put32(4, offset); }
  // Rewrites the next-directory link of the directory at `ifd`.
  void SetNext(std::uint32_t ifd, std::uint32_t next) { Put32(ifd + 2 + 12 * Count(ifd), next); }
  // Rewrites the value field of entry `index` of the directory at `ifd`.
  void SetField(std::uint32_t ifd, std::uint16_t index, std::uint32_t value) {
    Put32(ifd + 2 + 12 * index + 8, value);
  }

  std::uint32_t Size() const { return static_cast<std::uint32_t>(bytes_.size()); }
  const Bytes& bytes() const { return bytes_; }
  Bytes& mutable_bytes() { return bytes_; }

 private:
  std::array<std::uint8_t, 4> Field32(std::uint32_t v) const {
    if (big_) {
      return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
              static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    }
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
  }
  void Append16(std::uint16_t v) {
    if (big_) {
      bytes_.insert(bytes_.end(),
                    {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
    } else {
      bytes_.insert(bytes_.end(),
                    {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)});
    }
  }
  void Append32(std::uint32_t v) {
    const auto f = Field32(v);
    bytes_.insert(bytes_.end(), f.begin(), f.end());
  }
  void Put32(std::uint32_t at, std::uint32_t v) {
    const auto f = Field32(v);
    for (int i = 0; i < 4; ++i) bytes_[at + i] = f[i];
  }
  std::uint16_t Count(std::uint32_t ifd) const {
    return big_ ? static_cast<std::uint16_t>((bytes_[ifd] << 8) | bytes_[ifd + 1])
                : static_cast<std::uint16_t>(bytes_[ifd] | (bytes_[ifd + 1] << 8));
  }

  bool big_;
  Bytes bytes_;
};

// An entry given by its raw field value (a LONG value or an offset, in the builder's order).
struct RawEntry {
  std::uint16_t id = 0;
  std::uint16_t type = 0;
  std::uint32_t count = 0;
  std::uint32_t value = 0;
};

// Entries a test adds to the camera layout: at the end of IFD0 and of the EXIF sub-IFD, and in
// front of IFD1's own entries.
struct Extras {
  std::vector<RawEntry> ifd0 = {};
  std::vector<RawEntry> exif = {};
  std::vector<RawEntry> ifd1_front = {};
};

// A camera-like EXIF block: IFD0 (Make, Exif pointer) -> EXIF sub-IFD (ExposureTime as a
// rational), IFD0 -> IFD1 (Compression, JPEGInterchangeFormat, JPEGInterchangeFormatLength)
// with the thumbnail bytes after it. The offsets are kept for tests that break them.
struct CameraExif {
  TiffBuilder tiff;
  std::uint32_t ifd0 = 0;
  std::uint32_t exif_ifd = 0;
  std::uint32_t ifd1 = 0;
  std::uint32_t thumbnail = 0;     // offset of the thumbnail bytes
  std::uint16_t offset_index = 0;  // IFD1 entry index of JPEGInterchangeFormat
  std::uint16_t length_index = 0;  // and of JPEGInterchangeFormatLength

  explicit CameraExif(const Bytes& thumbnail_bytes, bool big_endian = false,
                      const Extras& extras = {})
      : tiff(big_endian) {
    const auto add = [this](std::vector<Entry>& to, const std::vector<RawEntry>& entries) {
      for (const RawEntry& e : entries) to.push_back(tiff.At(e.id, e.type, e.count, e.value));
    };
    const std::uint32_t make = tiff.AddBlob(Text(std::string_view("Camera 01\0", 10)));
    const std::uint32_t exposure = tiff.AddBlob({0, 0, 0, 1, 0, 0, 0, 125});
    std::vector<Entry> exif = {tiff.At(kExposureTime, 5, 1, exposure)};
    add(exif, extras.exif);
    exif_ifd = tiff.AddIfd(exif);
    std::vector<Entry> zero = {tiff.At(kMake, 2, 10, make), tiff.Long(kExifPointer, exif_ifd)};
    add(zero, extras.ifd0);
    ifd0 = tiff.AddIfd(zero);
    std::vector<Entry> one;
    add(one, extras.ifd1_front);
    one.push_back(tiff.Short(kCompression, 6));
    offset_index = static_cast<std::uint16_t>(one.size());
    one.push_back(tiff.Long(kThumbOffset, 0));
    length_index = static_cast<std::uint16_t>(one.size());
    one.push_back(tiff.Long(kThumbLength, static_cast<std::uint32_t>(thumbnail_bytes.size())));
    ifd1 = tiff.AddIfd(one);
    thumbnail = tiff.AddBlob(thumbnail_bytes);
    tiff.SetField(ifd1, offset_index, thumbnail);
    tiff.SetNext(ifd0, ifd1);
    tiff.SetFirstIfd(ifd0);
  }
};

// An APP1 segment holding "Exif\0\0" and `tiff`.
inline Bytes ExifSegment(const Bytes& tiff) {
  Bytes payload = Text(std::string_view("Exif\0\0", 6));
  payload.insert(payload.end(), tiff.begin(), tiff.end());
  const std::size_t field = payload.size() + 2;
  Bytes out{0xFF, 0xE1, static_cast<std::uint8_t>(field >> 8), static_cast<std::uint8_t>(field)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// An XMP APP1 segment.
inline Bytes XmpSegment() {
  Bytes payload = Text(std::string_view("http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>", 41));
  const std::size_t field = payload.size() + 2;
  Bytes out{0xFF, 0xE1, static_cast<std::uint8_t>(field >> 8), static_cast<std::uint8_t>(field)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// `jpeg` (starting with SOI) with `segments` inserted right after its SOI.
inline Bytes WithSegments(const Bytes& jpeg, std::initializer_list<Bytes> segments) {
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  for (const Bytes& s : segments) out.insert(out.end(), s.begin(), s.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

}  // namespace exif_fixture
