#include "app/image/codec/decode_config.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "app/image/meta/png_chunks.h"

namespace app::image::codec {

using base::SeekableReader;
using base::FileReader;
using base::ErrEOF;
using base::ReadResult;
using base::SeekResult;
using base::Whence;
namespace {

DecodeConfig Fail(std::string text) { return {0, 0, "", Error::New(std::move(text))}; }
DecodeConfig Fail(const Error& err) { return {0, 0, "", err}; }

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
  struct Peeked {
    std::span<const std::uint8_t> bytes;
    Error err;
  };
  Peeked Peek(std::size_t n) {
    while (end_ - begin_ < n) {
      if (begin_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      }
      const ReadResult got = r_.Read(std::span<std::uint8_t>(buffer_).subspan(end_));
      if (got.err == ErrEOF || (!got.err && got.n == 0)) break;
      if (got.err) return {{}, got.err};
      end_ += got.n;
    }
    return {std::span<const std::uint8_t>(buffer_).subspan(begin_, std::min(n, end_ - begin_)),
            Error()};
  }

  // Moves `n` bytes on. Past the end of the stream is allowed: the next read reports the end.
  Error Skip(std::uint64_t n) {
    const std::size_t buffered = std::min<std::uint64_t>(n, end_ - begin_);
    begin_ += buffered;
    n -= buffered;
    if (n == 0) return Error();
    const SeekResult moved = r_.Seek(static_cast<std::int64_t>(n), Whence::kCurrent);
    return moved.err;
  }

 private:
  Error Fill() {
    begin_ = end_ = 0;  // only called with the buffer used up
    const ReadResult got = r_.Read(buffer_);
    if (got.err) return got.err;
    if (got.n == 0) return ErrEOF;
    end_ = got.n;
    return Error();
  }

  static constexpr std::size_t kBufferSize = 4096;
  SeekableReader& r_;
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

std::uint32_t BE32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}
std::uint16_t BE16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint16_t LE16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// ---- PNG: the signature has been read; IHDR must follow. ----

DecodeConfig PngConfig(Source& s) {
  static const Error kTruncated = Error::New("png: unexpected EOF");
  // length, type, 13 bytes of data, CRC
  std::array<std::uint8_t, 25> chunk{};
  if (Error err = s.ReadFull(chunk, kTruncated)) return Fail(err == ErrEOF ? kTruncated : err);
  if (std::memcmp(chunk.data() + 4, "IHDR", 4) != 0) {
    return Fail("png: invalid format: IHDR is not the first chunk");
  }
  if (BE32(chunk.data()) != 13) return Fail("png: invalid format: bad IHDR length");
  if (meta::PNGCRC32(std::span<const std::uint8_t>(chunk.data() + 4, 17)) != BE32(chunk.data() + 21)) {
    return Fail("png: invalid format: IHDR checksum mismatch");
  }
  const std::uint32_t width = BE32(chunk.data() + 8);
  const std::uint32_t height = BE32(chunk.data() + 12);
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
  return {static_cast<int>(width), static_cast<int>(height), "png", Error()};
}

// ---- JPEG: SOI has been read; segments are skipped up to the first frame header. ----

bool IsFrameHeader(std::uint8_t marker) {
  // SOF0..SOF15 except DHT (C4), JPG (C8) and DAC (CC).
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

DecodeConfig JpegConfig(Source& s) {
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
    const int length = BE16(field);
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
    const int height = BE16(frame + 1);
    const int width = BE16(frame + 3);
    if (width == 0 || height == 0) return Fail("jpeg: invalid image size");
    return {width, height, "jpeg", Error()};
  }
}

// ---- GIF: the version has been read; the logical screen descriptor follows. ----

DecodeConfig GifConfig(Source& s) {
  static const Error kTruncated = Error::New("gif: unexpected EOF");
  std::uint8_t screen[7];
  if (Error err = s.ReadFull(screen, kTruncated)) return Fail(err == ErrEOF ? kTruncated : err);
  const int width = LE16(screen);
  const int height = LE16(screen + 2);
  if (screen[4] & 0x80) {
    // The global colour table must be there in full.
    std::array<std::uint8_t, 768> table{};
    const std::size_t size = std::size_t{3} << ((screen[4] & 0x07) + 1);
    if (Error err = s.ReadFull(std::span<std::uint8_t>(table.data(), size), kTruncated)) {
      return Fail(err == ErrEOF ? kTruncated : err);
    }
  }
  return {width, height, "gif", Error()};
}

bool StartsWith(std::span<const std::uint8_t> bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), bytes.begin(),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

}  // namespace

DecodeConfig readDecodeConfigFrom(SeekableReader& r) {
  using namespace std::string_view_literals;
  Source s(r);
  // The longest signature is PNG's 8 bytes.
  const Source::Peeked head = s.Peek(8);
  if (head.err) return Fail(head.err);
  const auto parse = [&s](std::size_t signature, DecodeConfig (*rest)(Source&)) {
    if (Error err = s.Skip(signature)) return Fail(err);
    return rest(s);
  };
  if (StartsWith(head.bytes, "\x89PNG\r\n\x1a\n"sv)) return parse(8, PngConfig);
  if (StartsWith(head.bytes, "GIF87a"sv) || StartsWith(head.bytes, "GIF89a"sv)) {
    return parse(6, GifConfig);
  }
  if (StartsWith(head.bytes, "\xFF\xD8"sv)) return parse(2, JpegConfig);
  return Fail("image: unknown format");
}

DecodeConfig readDecodeConfig(const std::string& path) {
  FileReader::OpenResult opened = FileReader::Open(path);
  if (opened.err) return Fail(opened.err);
  return readDecodeConfigFrom(*opened.reader);
}

}  // namespace app::image::codec
