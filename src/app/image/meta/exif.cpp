#include "app/image/meta/exif.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "app/base/quote.h"

namespace app::image::meta::exif {

using base::ErrEOF;
using base::SeekableReader;

namespace {

Error Fail(std::string text) { return Error::New(std::move(text)); }

// A byte string in double quotes, the way Go's %q writes it.
std::string Quote(std::span<const std::uint8_t> bytes) {
  return base::GoQuote(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The source stream with the bytes already taken from it put back in front, read through a
// 4096-byte buffer. Read errors of the source other than its end come back unchanged.
class Stream {
 public:
  Stream(SeekableReader& r, std::span<const std::uint8_t> front) : r_(r) {
    buffer_.assign(front.begin(), front.end());
    end_ = buffer_.size();
  }

  std::expected<std::uint8_t, Error> ReadByte() {
    if (Error err = Fill()) return std::unexpected(err);
    return buffer_[begin_++];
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
    const auto got = r_.Read(buffer_);
    if (!got) return got.error();
    end_ = *got;
    return *got == 0 ? ErrEOF : Error();
  }

  static constexpr std::size_t kBufferSize = 4096;
  SeekableReader& r_;
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// The payload of the first segment with `marker` found by a byte search for 0xFF, `marker` (not
// segment-aware: a 0xFF that follows another 0xFF is taken as the second byte of a pair).
std::expected<std::vector<std::uint8_t>, Error> newAppSec(std::uint8_t marker, Stream& s) {
  for (;;) {
    if (Error err = s.SkipPast(0xFF)) return std::unexpected(err);
    const auto b = s.ReadByte();
    if (!b) return std::unexpected(b.error());
    if (*b != marker) continue;
    std::uint8_t field[2];
    if (Error err = s.ReadFull(field)) return std::unexpected(err);
    const int length = ((field[0] << 8) | field[1]) - 2;
    if (length == 0) continue;
    std::vector<std::uint8_t> data;
    if (length < 0) return data;
    data.resize(static_cast<std::size_t>(length));
    if (Error err = s.ReadFull(data)) return std::unexpected(err);
    return data;
  }
}

using RawData = std::shared_ptr<const std::vector<std::uint8_t>>;

// The TIFF data after the EXIF header of an APP1 payload.
std::expected<RawData, Error> exifReader(std::span<const std::uint8_t> payload) {
  static constexpr std::array<std::uint8_t, 6> kIntro = {'E', 'x', 'i', 'f', 0, 0};
  if (payload.size() < kIntro.size() ||
      !std::equal(kIntro.begin(), kIntro.end(), payload.begin())) {
    return std::unexpected(Fail("exif: failed to find exif intro marker"));
  }
  return std::make_shared<const std::vector<std::uint8_t>>(payload.begin() + 6, payload.end());
}

// Files the directory that the entry `pointer` leads to; a missing or non-integer pointer is
// nothing to load.
Error loadSubDir(Exif& x, std::string_view pointer, const FieldTable& table) {
  const auto found = x.Get(pointer);
  if (!found) return Error();
  const auto offset = found->Int(0);
  if (!offset) return Error();
  tiff::Reader r(x.Raw());
  if (Error err = r.Seek(*offset)) {
    return Fail("exif: seek to sub-IFD " + std::string(pointer) +
                " failed: " + std::string(err.Text()));
  }
  const auto dir = tiff::DecodeDir(r, x.Tiff.Order);
  if (!dir) {
    return Fail("exif: sub-IFD " + std::string(pointer) +
                " decode failed: " + std::string(dir.error().Text()));
  }
  x.LoadTags(*dir, table);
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

std::expected<Exif, Error> FromTiffData(RawData data) {
  auto decoded = tiff::Decode(std::move(data));
  if (!decoded) {
    return std::unexpected(
        Fail("exif: decode failed (" + std::string(decoded.error().Text()) + ") "));
  }
  Exif exif;
  exif.Tiff = *std::move(decoded);
  if (Error err = parse(exif)) {
    return std::unexpected(Fail("exif: parser 0 failed (" + std::string(err.Text()) + ")"));
  }
  return exif;
}

}  // namespace

std::expected<tiff::Tag, Error> Exif::Get(std::string_view name) const {
  const auto it = main_.find(name);
  if (it == main_.end()) {
    return std::unexpected(Fail("exif: tag " + base::GoQuote(name) + " is not present"));
  }
  return it->second;
}

void Exif::LoadTags(const tiff::Dir& dir, const FieldTable& table) {
  for (const tiff::Tag& tag : dir.Tags) {
    const auto name = table.find(tag.Id);
    if (name == table.end()) continue;
    main_.insert_or_assign(std::string(name->second), tag);
  }
}

std::expected<std::vector<std::uint8_t>, Error> Exif::JpegThumbnail() const {
  // The first integer value of the entry filed under `name`.
  const auto integer = [this](std::string_view name) -> std::expected<std::int64_t, Error> {
    const auto tag = Get(name);
    if (!tag) return std::unexpected(tag.error());
    return tag->Int(0);
  };
  const auto start = integer(kThumbJPEGInterchangeFormat);
  if (!start) return std::unexpected(start.error());
  const auto length = integer(kThumbJPEGInterchangeFormatLength);
  if (!length) return std::unexpected(length.error());

  const std::span<const std::uint8_t> raw = Raw();
  const auto size = static_cast<std::int64_t>(raw.size());
  // Both values come from 32-bit fields, so the sum cannot overflow.
  if (*start < 0 || *length < 0 || *start + *length > size) {
    return std::unexpected(Fail("exif: thumbnail at offset " + std::to_string(*start) +
                                " with length " + std::to_string(*length) + " lies outside the " +
                                std::to_string(size) + " bytes of EXIF data"));
  }
  const auto first = raw.begin() + *start;
  return std::vector<std::uint8_t>(first, first + *length);
}

std::expected<Exif, Error> Decode(SeekableReader& r) {
  // The first four bytes choose the path; they are put back in front of the rest.
  std::array<std::uint8_t, 4> head{};
  std::size_t got = 0;
  while (got < head.size()) {
    const auto n = r.Read(std::span<std::uint8_t>(head.data() + got, head.size() - got));
    if (!n) {
      const Error cause = got > 0 && n.error() == ErrEOF ? tiff::ErrUnexpectedEOF : n.error();
      return std::unexpected(Fail("exif: error reading 4 byte header, got " + std::to_string(got) +
                                  ", " + std::string(cause.Text())));
    }
    got += *n;
  }
  Stream stream(r, head);

  const bool tiff_le = head[0] == 'I' && head[1] == 'I' && head[2] == 0x2A && head[3] == 0x00;
  const bool tiff_be = head[0] == 'M' && head[1] == 'M' && head[2] == 0x00 && head[3] == 0x2A;
  if (tiff_le || tiff_be) {
    auto data = std::make_shared<std::vector<std::uint8_t>>();
    if (stream.ReadRemaining(*data)) {
      return std::unexpected(Fail("exif: decode failed (tiff: could not read data) "));
    }
    return FromTiffData(std::move(data));
  }

  if (head[0] == 'E' && head[1] == 'x' && head[2] == 'i' && head[3] == 'f') {
    std::array<std::uint8_t, 6> header{};
    if (stream.ReadFull(header)) {
      return std::unexpected(Fail("exif: unexpected raw exif header read error"));
    }
    static constexpr std::array<std::uint8_t, 6> kWant = {'E', 'x', 'i', 'f', 0, 0};
    if (header != kWant) {
      return std::unexpected(Fail("exif: unexpected raw exif header; got " + Quote(header) +
                                  ", want " + Quote(kWant)));
    }
    auto data = std::make_shared<std::vector<std::uint8_t>>();
    if (stream.ReadRemaining(*data)) {
      return std::unexpected(Fail("exif: decode failed (tiff: could not read data) "));
    }
    return FromTiffData(std::move(data));
  }

  const auto app1 = newAppSec(0xE1, stream);
  if (!app1) return std::unexpected(app1.error());
  auto tiff_data = exifReader(*app1);
  if (!tiff_data) return std::unexpected(tiff_data.error());
  return FromTiffData(*std::move(tiff_data));
}

}  // namespace app::image::meta::exif
