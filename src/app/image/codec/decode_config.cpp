#include "app/image/codec/decode_config.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "app/base/bytes.h"
#include "app/image/meta/png_chunks.h"

namespace app::image::codec {

using base::ErrEOF;
using base::FileReader;
using base::SeekableReader;
using base::Whence;
namespace {

using Config = std::expected<DecodeConfig, Error>;

std::unexpected<Error> Fail(std::string text) {
  return std::unexpected(Error::New(std::move(text)));
}
std::unexpected<Error> Fail(const Error& err) { return std::unexpected(err); }

// The stream read through a buffer; Skip moves past bytes without reading them where it can.
class Source {
 public:
  explicit Source(SeekableReader& r) : r_(r), buffer_(kBufferSize) {}

  // Fills `out` completely. Errors: ErrEOF when the stream had ended; `truncated` when it ended
  // part way; a read error of the stream unchanged.
  Error ReadFull(std::span<std::uint8_t> out, const Error& truncated) {
    std::size_t got = 0;
    while (got < out.size()) {
      if (begin_ == end_) {
        if (Error err = Fill()) return got > 0 && err == ErrEOF ? truncated : err;
      }
      const std::size_t n = std::min(out.size() - got, end_ - begin_);
      std::memcpy(out.data() + got, buffer_.data() + begin_, n);
      begin_ += n;
      got += n;
    }
    return Error();
  }

  // The next `n` (at most kBufferSize) bytes without consuming them; fewer when the stream ends
  // before them.
  std::expected<std::span<const std::uint8_t>, Error> Peek(std::size_t n) {
    while (end_ - begin_ < n) {
      if (begin_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      }
      const auto got = r_.Read(std::span<std::uint8_t>(buffer_).subspan(end_));
      if ((!got && got.error() == ErrEOF) || (got && *got == 0)) break;
      if (!got) return std::unexpected(got.error());
      end_ += *got;
    }
    return std::span<const std::uint8_t>(buffer_).subspan(begin_, std::min(n, end_ - begin_));
  }

  // Moves `n` bytes on. Past the end of the stream is allowed: the next read reports the end.
  Error Skip(std::uint64_t n) {
    const std::size_t buffered = std::min<std::uint64_t>(n, end_ - begin_);
    begin_ += buffered;
    n -= buffered;
    if (n == 0) return Error();
    const auto moved = r_.Seek(static_cast<std::int64_t>(n), Whence::kCurrent);
    return moved ? Error() : moved.error();
  }

 private:
  Error Fill() {
    begin_ = end_ = 0;  // only called with the buffer used up
    const auto got = r_.Read(buffer_);
    if (!got) return got.error();
    if (*got == 0) return ErrEOF;
    end_ = *got;
    return Error();
  }

  static constexpr std::size_t kBufferSize = 4096;
  SeekableReader& r_;
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

using base::ReadBE16;
using base::ReadBE32;
using base::ReadLE16;

// ---- PNG: the signature has been read; IHDR must follow. ----

Config PngConfig(Source& s) {
  static const Error kTruncated = Error::New("png: unexpected EOF");
  // length, type, 13 bytes of data, CRC
  std::array<std::uint8_t, 25> chunk{};
  if (Error err = s.ReadFull(chunk, kTruncated)) return Fail(err == ErrEOF ? kTruncated : err);
  if (std::memcmp(chunk.data() + 4, "IHDR", 4) != 0) {
    return Fail("png: invalid format: IHDR is not the first chunk");
  }
  if (ReadBE32(chunk.data()) != 13) return Fail("png: invalid format: bad IHDR length");
  if (meta::PNGCRC32(std::span<const std::uint8_t>(chunk.data() + 4, 17)) !=
      ReadBE32(chunk.data() + 21)) {
    return Fail("png: invalid format: IHDR checksum mismatch");
  }
  const std::uint32_t width = ReadBE32(chunk.data() + 8);
  const std::uint32_t height = ReadBE32(chunk.data() + 12);
  const int depth = chunk[16];
  const int colour = chunk[17];
  if (width == 0 || height == 0 || width > 0x7FFFFFFFu || height > 0x7FFFFFFFu) {
    return Fail("png: invalid format: invalid image size " + std::to_string(width) + "x" +
                std::to_string(height));
  }
  bool valid_depth = false;
  switch (colour) {
    case 0:  // grey
      valid_depth = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
      break;
    case 3:  // palette
      valid_depth = depth == 1 || depth == 2 || depth == 4 || depth == 8;
      break;
    case 2:  // RGB
    case 4:  // grey + alpha
    case 6:  // RGBA
      valid_depth = depth == 8 || depth == 16;
      break;
    default:
      return Fail("png: invalid format: invalid colour type " + std::to_string(colour));
  }
  if (!valid_depth) {
    return Fail("png: invalid format: invalid bit depth " + std::to_string(depth) +
                " for colour type " + std::to_string(colour));
  }
  if (chunk[18] != 0 || chunk[19] != 0 || chunk[20] > 1) {
    return Fail("png: invalid format: invalid compression, filter or interlace method");
  }
  return DecodeConfig{static_cast<int>(width), static_cast<int>(height), ImageFormat::kPng,
                      chunk[20] == 1};
}

// ---- JPEG: SOI has been read; segments are skipped up to the first frame header. ----

bool IsFrameHeader(std::uint8_t marker) {
  // SOF0..SOF15 except DHT (C4), JPG (C8) and DAC (CC).
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

Config JpegConfig(Source& s) {
  static const Error kTruncated = Error::New("jpeg: unexpected EOF");
  const auto fail_read = [](const Error& err) { return Fail(err == ErrEOF ? kTruncated : err); };
  for (;;) {
    // Like libjpeg, bytes between segments that are not a marker are passed over, and so are
    // fill bytes (0xFF) in front of one.
    std::uint8_t b = 0;
    do {
      if (Error err = s.ReadFull(std::span<std::uint8_t>(&b, 1), kTruncated)) return fail_read(err);
    } while (b != 0xFF);
    do {
      if (Error err = s.ReadFull(std::span<std::uint8_t>(&b, 1), kTruncated)) return fail_read(err);
    } while (b == 0xFF);
    const std::uint8_t marker = b;
    // A stuffed zero, TEM, RSTn and SOI stand alone.
    if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;
    if (marker == 0xD9) return Fail("jpeg: invalid format: no frame header before EOI");
    if (marker == 0xDA) return Fail("jpeg: invalid format: scan before frame header");

    std::uint8_t field[2];
    if (Error err = s.ReadFull(field, kTruncated)) return fail_read(err);
    const int length = ReadBE16(field);
    if (length < 2)
      return Fail("jpeg: invalid format: bad segment length " + std::to_string(length));
    if (!IsFrameHeader(marker)) {
      if (Error err = s.Skip(static_cast<std::uint64_t>(length - 2))) return Fail(err);
      continue;
    }
    // precision, height, width, component count
    if (length < 8) return Fail("jpeg: invalid format: short frame header");
    std::uint8_t frame[6];
    if (Error err = s.ReadFull(frame, kTruncated)) return fail_read(err);
    const int height = ReadBE16(frame + 1);
    const int width = ReadBE16(frame + 3);
    if (width == 0 || height == 0) return Fail("jpeg: invalid image size");
    return DecodeConfig{width, height, ImageFormat::kJpeg};
  }
}

// ---- GIF: the version has been read; the logical screen descriptor follows. ----

Config GifConfig(Source& s) {
  static const Error kTruncated = Error::New("gif: unexpected EOF");
  std::uint8_t screen[7];
  if (Error err = s.ReadFull(screen, kTruncated)) return Fail(err == ErrEOF ? kTruncated : err);
  const int width = ReadLE16(screen);
  const int height = ReadLE16(screen + 2);
  if (screen[4] & 0x80) {
    // The global colour table must be there in full.
    std::array<std::uint8_t, 768> table{};
    const std::size_t size = std::size_t{3} << ((screen[4] & 0x07) + 1);
    if (Error err = s.ReadFull(std::span<std::uint8_t>(table.data(), size), kTruncated)) {
      return Fail(err == ErrEOF ? kTruncated : err);
    }
  }
  return DecodeConfig{width, height, ImageFormat::kGif};
}

}  // namespace

Config readDecodeConfigFrom(SeekableReader& r) {
  Source s(r);
  // The longest signature is PNG's 8 bytes.
  const auto head = s.Peek(8);
  if (!head) return Fail(head.error());
  const auto parse = [&s](std::size_t signature, Config (*rest)(Source&)) -> Config {
    if (Error err = s.Skip(signature)) return Fail(err);
    return rest(s);
  };
  switch (SniffDecodable(*head)) {
    case ImageFormat::kPng:
      return parse(8, PngConfig);
    case ImageFormat::kGif:
      return parse(6, GifConfig);
    case ImageFormat::kJpeg:
      return parse(2, JpegConfig);
    default:
      return Fail("image: unknown format");
  }
}

Config readDecodeConfig(const std::string& path) {
  auto reader = FileReader::Open(path);
  if (!reader) return Fail(reader.error());
  return readDecodeConfigFrom(**reader);
}

}  // namespace app::image::codec
