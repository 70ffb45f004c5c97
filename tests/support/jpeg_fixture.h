// Hand-built JPEG marker segments and EXIF payloads for the segment and TIFF tests.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace jpeg_fixture {

using ByteVec = std::vector<std::uint8_t>;

inline ByteVec Str(std::string_view s) { return ByteVec(s.begin(), s.end()); }

inline ByteVec Cat(std::initializer_list<ByteVec> parts) {
  ByteVec out;
  for (const ByteVec& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A segment with a length field of payload size + 2.
inline ByteVec Seg(std::uint8_t type, const ByteVec& payload) {
  const std::size_t field = payload.size() + 2;
  ByteVec out{0xFF, type, static_cast<std::uint8_t>(field >> 8),
              static_cast<std::uint8_t>(field & 0xFF)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

inline const ByteVec kSOI{0xFF, 0xD8};
inline const ByteVec kEOI{0xFF, 0xD9};

inline ByteVec App0Jfif() { return Seg(0xE0, Cat({Str("JFIF"), {0, 1, 1, 0, 0, 1, 0, 1, 0, 0}})); }
inline ByteVec Xmp() {
  return Seg(0xE1, Cat({Str("http://ns.adobe.com/xap/1.0/"), {0}, Str("<x:xmpmeta/>")}));
}
inline ByteVec ExtendedXmp() {
  return Seg(0xE1, Cat({Str("http://ns.adobe.com/xmp/extension/"), {0}, ByteVec(40, 'A')}));
}

// Entropy-coded bytes as an encoder leaves them: stuffed 0xFF 0x00 and a restart marker inside.
inline ByteVec ScanData() { return {0x12, 0x34, 0xFF, 0x00, 0x56, 0xFF, 0xD0, 0x78}; }

// An EXIF payload ("Exif", 0, 0, TIFF data) with IFD0 at TIFF offset 8, a 10-byte value area,
// and, optionally, IFD1 followed by the thumbnail's bytes.
struct ExifLayout {
  bool big_endian = false;
  std::uint16_t ifd0_tags = 2;
  bool with_ifd1 = true;
  std::uint16_t ifd1_tags = 3;
  ByteVec thumbnail = ByteVec(64, 0xAB);
  ByteVec order_mark;  // overrides "II"/"MM" when not empty
};

struct ExifPayload {
  ByteVec payload;
  std::uint32_t ifd1_offset = 0;  // TIFF offset of IFD1 (0: none)
  std::size_t ifd0_link_at = 0;   // payload offset of IFD0's next-IFD link
};

class TiffWriter {
 public:
  explicit TiffWriter(bool big_endian) : big_(big_endian) {}
  void U16(ByteVec& out, std::uint32_t v) const {
    if (big_) {
      out.insert(out.end(), {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
    } else {
      out.insert(out.end(), {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)});
    }
  }
  void U32(ByteVec& out, std::uint32_t v) const {
    if (big_) {
      U16(out, v >> 16);
      U16(out, v & 0xFFFF);
    } else {
      U16(out, v & 0xFFFF);
      U16(out, v >> 16);
    }
  }
  // An IFD of `tags` entries (tag 0x0100 + i, type LONG, count 1, value i) and a link.
  void Ifd(ByteVec& out, std::uint16_t tags, std::uint32_t link) const {
    U16(out, tags);
    for (std::uint16_t i = 0; i < tags; ++i) {
      U16(out, 0x0100 + i);
      U16(out, 4);
      U32(out, 1);
      U32(out, i);
    }
    U32(out, link);
  }

 private:
  bool big_;
};

inline ExifPayload MakeExif(const ExifLayout& layout) {
  const TiffWriter w(layout.big_endian);
  ExifPayload result;
  ByteVec tiff =
      layout.order_mark.empty() ? Str(layout.big_endian ? "MM" : "II") : layout.order_mark;
  w.U16(tiff, 42);
  w.U32(tiff, 8);
  const std::uint32_t ifd0_size = 2 + 12u * layout.ifd0_tags + 4;
  const std::uint32_t ifd1_at = layout.with_ifd1 ? 8 + ifd0_size + 10 : 0;
  w.Ifd(tiff, layout.ifd0_tags, ifd1_at);
  result.ifd0_link_at = 6 + tiff.size() - 4;
  const ByteVec values = Cat({Str("Camera 01"), {0}});
  tiff.insert(tiff.end(), values.begin(), values.end());
  if (layout.with_ifd1) {
    w.Ifd(tiff, layout.ifd1_tags, 0);
    tiff.insert(tiff.end(), layout.thumbnail.begin(), layout.thumbnail.end());
  }
  result.ifd1_offset = ifd1_at;
  result.payload = Cat({Str("Exif"), {0, 0}, tiff});
  return result;
}

// A notice sink for the segment parser that appends every line to `lines`.
inline std::function<void(std::string_view)> Collect(std::string& lines) {
  return [&lines](std::string_view line) { lines += line; };
}

}  // namespace jpeg_fixture
