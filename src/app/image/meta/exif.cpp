#include "app/image/meta/exif.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace app::image::meta::exif {

using base::ErrEOF;
using base::SeekableReader;

namespace {

Error Fail(std::string text) { return Error::New(std::move(text)); }

// A byte string in double quotes with Go's escapes: printable ASCII as is, the C escapes, other
// bytes as \xNN (well-formed multi-byte UTF-8 sequences stay as they are).
std::string Quote(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::uint8_t c = bytes[i];
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    std::size_t len = 0;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    if (c >= 0xE0 && c <= 0xEF) len = 3;
    if (c >= 0xF0 && c <= 0xF4) len = 4;
    bool valid = len > 0 && i + len <= bytes.size();
    for (std::size_t k = 1; valid && k < len; ++k) valid = (bytes[i + k] & 0xC0) == 0x80;
    if (valid) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), len);
      i += len - 1;
      continue;
    }
    out += "\\x";
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out + "\"";
}

// The source stream with the bytes already taken from it put back in front, read through a
// 4096-byte buffer. Read errors of the source other than its end come back unchanged.
class Stream {
 public:
  Stream(SeekableReader& r, std::span<const std::uint8_t> front) : r_(r) {
    buffer_.assign(front.begin(), front.end());
    end_ = buffer_.size();
  }

  struct ByteResult {
    std::uint8_t byte = 0;
    Error err;
  };

  ByteResult ReadByte() {
    if (Error err = Fill()) return {0, err};
    return {buffer_[begin_++], Error()};
  }

  // Consumes bytes up to and including the next `delimiter`; the end of the stream before it is
  // the read error.
  Error SkipPast(std::uint8_t delimiter) {
    for (;;) {
      if (Error err = Fill()) return err;
      const auto first = buffer_.begin() + static_cast<std::ptrdiff_t>(begin_);
      const auto last = buffer_.begin() + static_cast<std::ptrdiff_t>(end_);
      const auto hit = std::find(first, last, delimiter);
      if (hit != last) {
        begin_ = static_cast<std::size_t>(hit - buffer_.begin()) + 1;
        return Error();
      }
      begin_ = end_;
    }
  }

  // Fills `out` completely: "EOF" when the stream had ended, "unexpected EOF" when it ended part
  // way.
  Error ReadFull(std::span<std::uint8_t> out) {
    std::size_t got = 0;
    while (got < out.size()) {
      if (Error err = Fill()) return got > 0 && err == ErrEOF ? tiff::ErrUnexpectedEOF : err;
      const std::size_t n = std::min(out.size() - got, end_ - begin_);
      std::memcpy(out.data() + got, buffer_.data() + begin_, n);
      begin_ += n;
      got += n;
    }
    return Error();
  }

  // Appends everything left in the stream to `out`.
  Error ReadRemaining(std::vector<std::uint8_t>& out) {
    for (;;) {
      if (Error err = Fill()) return err == ErrEOF ? Error() : err;
      out.insert(out.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(begin_),
                 buffer_.begin() + static_cast<std::ptrdiff_t>(end_));
      begin_ = end_;
    }
  }

 private:
  // Makes at least one byte available.
  Error Fill() {
    if (begin_ < end_) return Error();
    buffer_.resize(kBufferSize);
    begin_ = end_ = 0;
    const base::ReadResult got = r_.Read(buffer_);
    if (got.err) return got.err;
    end_ = got.n;
    return got.n == 0 ? ErrEOF : Error();
  }

  static constexpr std::size_t kBufferSize = 4096;
  SeekableReader& r_;
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

struct PayloadResult {
  std::vector<std::uint8_t> data;
  Error err;
};

// The payload of the first segment with `marker` found by a byte search for 0xFF, `marker` (not
// segment-aware: a 0xFF that follows another 0xFF is taken as the second byte of a pair).
PayloadResult newAppSec(std::uint8_t marker, Stream& s) {
  for (;;) {
    if (Error err = s.SkipPast(0xFF)) return {{}, err};
    const Stream::ByteResult b = s.ReadByte();
    if (b.err) return {{}, b.err};
    if (b.byte != marker) continue;
    std::uint8_t field[2];
    if (Error err = s.ReadFull(field)) return {{}, err};
    const int length = ((field[0] << 8) | field[1]) - 2;
    if (length == 0) continue;
    PayloadResult result;
    if (length < 0) return result;
    result.data.resize(static_cast<std::size_t>(length));
    if (Error err = s.ReadFull(result.data)) return {{}, err};
    return result;
  }
}

using RawData = std::shared_ptr<const std::vector<std::uint8_t>>;

struct RawResult {
  RawData data;
  Error err;
};

// The TIFF data after the EXIF header of an APP1 payload.
RawResult exifReader(std::span<const std::uint8_t> payload) {
  static constexpr std::array<std::uint8_t, 6> kIntro = {'E', 'x', 'i', 'f', 0, 0};
  if (payload.size() < kIntro.size() ||
      !std::equal(kIntro.begin(), kIntro.end(), payload.begin())) {
    return {nullptr, Fail("exif: failed to find exif intro marker")};
  }
  return {std::make_shared<const std::vector<std::uint8_t>>(payload.begin() + 6, payload.end()),
          Error()};
}

// Files the directory that the entry `pointer` leads to; a missing or non-integer pointer is
// nothing to load.
Error loadSubDir(Exif& x, std::string_view pointer, const FieldTable& table) {
  const TagResult found = x.Get(pointer);
  if (found.err) return Error();
  const tiff::IntResult offset = found.tag.Int(0);
  if (offset.err) return Error();
  tiff::Reader r(x.Raw());
  if (Error err = r.Seek(offset.value)) {
    return Fail("exif: seek to sub-IFD " + std::string(pointer) +
                " failed: " + std::string(err.Text()));
  }
  const tiff::DirResult dir = tiff::DecodeDir(r, x.Tiff.Order);
  if (dir.err) {
    return Fail("exif: sub-IFD " + std::string(pointer) +
                " decode failed: " + std::string(dir.err.Text()));
  }
  x.LoadTags(dir.dir, table);
  return Error();
}

// Files IFD0, IFD1 and the EXIF, GPS and interoperability sub-directories.
Error parse(Exif& x) {
  if (x.Tiff.Dirs.empty()) return Fail("Invalid exif data");
  x.LoadTags(x.Tiff.Dirs[0], ExifFields());
  if (x.Tiff.Dirs.size() > 1) x.LoadTags(x.Tiff.Dirs[1], ThumbFields());

  struct Stage {
    std::string_view prefix;
    std::string_view pointer;
    const FieldTable& table;
  };
  const Stage stages[] = {
      {"loading EXIF sub-IFD", kExifIFDPointer, ExifFields()},
      {"loading GPS sub-IFD", kGPSInfoIFDPointer, GpsFields()},
      {"loading Interoperability sub-IFD", kInteroperabilityIFDPointer, InteropFields()},
  };
  std::string text;
  for (const Stage& stage : stages) {
    const Error problem = loadSubDir(x, stage.pointer, stage.table);
    if (!problem) continue;
    if (!text.empty()) text += "\n";
    text += std::string(stage.prefix) + ": " + std::string(problem.Text()) + "\n";
  }
  return text.empty() ? Error() : Fail(text);
}

DecodeResult FromTiffData(RawData data) {
  tiff::TiffResult decoded = tiff::Decode(std::move(data));
  if (decoded.err) {
    return {std::nullopt, Fail("exif: decode failed (" + std::string(decoded.err.Text()) + ") ")};
  }
  DecodeResult result;
  result.exif.emplace();
  result.exif->Tiff = std::move(decoded.tiff);
  if (Error err = parse(*result.exif)) {
    result.err = Fail("exif: parser 0 failed (" + std::string(err.Text()) + ")");
  }
  return result;
}

}  // namespace

TagResult Exif::Get(std::string_view name) const {
  const auto it = main_.find(name);
  if (it == main_.end()) {
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(name.data()),
                                              name.size());
    return {{}, Fail("exif: tag " + Quote(bytes) + " is not present")};
  }
  return {it->second, Error()};
}

void Exif::LoadTags(const tiff::Dir& dir, const FieldTable& table) {
  for (const tiff::Tag& tag : dir.Tags) {
    const auto name = table.find(tag.Id);
    if (name == table.end()) continue;
    main_.insert_or_assign(std::string(name->second), tag);
  }
}

BytesResult Exif::JpegThumbnail() const {
  const TagResult start_tag = Get(kThumbJPEGInterchangeFormat);
  if (start_tag.err) return {{}, start_tag.err};
  const tiff::IntResult start = start_tag.tag.Int(0);
  if (start.err) return {{}, start.err};
  const TagResult length_tag = Get(kThumbJPEGInterchangeFormatLength);
  if (length_tag.err) return {{}, length_tag.err};
  const tiff::IntResult length = length_tag.tag.Int(0);
  if (length.err) return {{}, length.err};

  const std::span<const std::uint8_t> raw = Raw();
  const auto size = static_cast<std::int64_t>(raw.size());
  // Both values come from 32-bit fields, so the sum cannot overflow.
  if (start.value < 0 || length.value < 0 || start.value + length.value > size) {
    return {{},
            Fail("exif: thumbnail at offset " + std::to_string(start.value) + " with length " +
                 std::to_string(length.value) + " lies outside the " + std::to_string(size) +
                 " bytes of EXIF data")};
  }
  const auto first = raw.begin() + start.value;
  return {std::vector<std::uint8_t>(first, first + length.value), Error()};
}

DecodeResult Decode(SeekableReader& r) {
  // The first four bytes choose the path; they are put back in front of the rest.
  std::array<std::uint8_t, 4> head{};
  std::size_t got = 0;
  while (got < head.size()) {
    const base::ReadResult n =
        r.Read(std::span<std::uint8_t>(head.data() + got, head.size() - got));
    if (n.err) {
      const Error cause = got > 0 && n.err == ErrEOF ? tiff::ErrUnexpectedEOF : n.err;
      return {std::nullopt, Fail("exif: error reading 4 byte header, got " + std::to_string(got) +
                                 ", " + std::string(cause.Text()))};
    }
    got += n.n;
  }
  Stream stream(r, head);

  const bool tiff_le = head[0] == 'I' && head[1] == 'I' && head[2] == 0x2A && head[3] == 0x00;
  const bool tiff_be = head[0] == 'M' && head[1] == 'M' && head[2] == 0x00 && head[3] == 0x2A;
  if (tiff_le || tiff_be) {
    auto data = std::make_shared<std::vector<std::uint8_t>>();
    if (stream.ReadRemaining(*data)) {
      return {std::nullopt, Fail("exif: decode failed (tiff: could not read data) ")};
    }
    return FromTiffData(std::move(data));
  }

  if (head[0] == 'E' && head[1] == 'x' && head[2] == 'i' && head[3] == 'f') {
    std::array<std::uint8_t, 6> header{};
    if (stream.ReadFull(header)) {
      return {std::nullopt, Fail("exif: unexpected raw exif header read error")};
    }
    static constexpr std::array<std::uint8_t, 6> kWant = {'E', 'x', 'i', 'f', 0, 0};
    if (header != kWant) {
      return {std::nullopt, Fail("exif: unexpected raw exif header; got " + Quote(header) +
                                 ", want " + Quote(kWant))};
    }
    auto data = std::make_shared<std::vector<std::uint8_t>>();
    if (stream.ReadRemaining(*data)) {
      return {std::nullopt, Fail("exif: decode failed (tiff: could not read data) ")};
    }
    return FromTiffData(std::move(data));
  }

  PayloadResult app1 = newAppSec(0xE1, stream);
  if (app1.err) return {std::nullopt, app1.err};
  RawResult tiff_data = exifReader(app1.data);
  if (tiff_data.err) return {std::nullopt, tiff_data.err};
  return FromTiffData(std::move(tiff_data.data));
}

}  // namespace app::image::meta::exif
