// Fixtures shared by the app/util/img tests: temporary folders, a capture of the logger's output,
// and small real PNG, JPEG, GIF and BMP files made in memory with the codec libraries.
// Test-only; each helper is self-contained and safe to use from one test thread.
#pragma once

#include <gif_lib.h>
#include <gtest/gtest.h>
#include <spng.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/base/error.h"
#include "app/base/logger.h"
#include "app/base/settings.h"

namespace test_support {

using Bytes = std::vector<std::uint8_t>;

inline Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The text of a result's error; "" for a value.
template <class T>
std::string ErrorText(const std::expected<T, app::Error>& result) {
  return result ? std::string() : std::string(result.error().Text());
}
inline std::string ToText(std::span<const std::uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "img_test_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string File(std::string_view name) const { return (path_ / name).string(); }
  // Writes `bytes` to the file `name` in this folder and returns its path.
  std::string Put(std::string_view name, std::span<const std::uint8_t> bytes) const;

 private:
  std::filesystem::path path_;
};

inline void WriteFile(const std::string& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

inline std::string TempDir::Put(std::string_view name, std::span<const std::uint8_t> bytes) const {
  std::string path = File(name);
  WriteFile(path, bytes);
  return path;
}

// The whole content of a file (empty when it can't be read).
inline Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A folder of stand-in encoder scripts that the executables setting points at while alive.
class StubBinDir {
 public:
  // The folder to hand to whatever runs the encoders.
  std::string Path() const { return dir_.path().string(); }

  // Installs `name` as a sh script running `body`.
  void Stub(const std::string& name, const std::string& body) {
    std::string path = dir_.File(name);
    WriteFile(path, ToBytes("#!/bin/sh\n" + body + "\n"));
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }
  std::string File(std::string_view name) const { return dir_.File(name); }

 private:
  TempDir dir_;
};

// Points the logger at a temporary file while alive.
class LogCapture {
 public:
  LogCapture() : previous_(app::base::log::SetOutputForTest(file_.get())) {}
  ~LogCapture() { app::base::log::SetOutputForTest(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written so far, with the elapsed-seconds stamp of each entry set to [0000].
  std::string Text() {
    std::string text;
    std::rewind(file_.get());
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_.get())) > 0;) {
      text.append(buffer, n);
    }
    std::fseek(file_.get(), 0, SEEK_END);
    return Normalise(text);
  }

  // The exact text the logger writes for one entry, stamped [0000] like Text().
  static std::string Entry(app::base::log::Level level, std::string_view msg,
                           std::vector<app::base::log::Field> fields = {}) {
    return Normalise(app::base::log::FormatLine(level, 0, msg, std::move(fields)));
  }

 private:
  static std::string Normalise(const std::string& text) {
    static const std::regex kStamp(R"(\x1b\[0m\[\d{4,}\] )");
    return std::regex_replace(text, kStamp, "\x1b[0m[0000] ");
  }

  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_{std::tmpfile(), &std::fclose};
  std::FILE* previous_;
};

// ---- PNG ----

// The pixel the generated images carry at (x, y): RGBA.
inline std::array<std::uint8_t, 4> TestPixel(int x, int y) {
  return {static_cast<std::uint8_t>(x * 7), static_cast<std::uint8_t>(y * 13),
          static_cast<std::uint8_t>((x + y) * 3), static_cast<std::uint8_t>(255 - x)};
}

// An 8-bit RGBA PNG of TestPixel values, as libspng writes it: signature, IHDR, IDAT..., IEND.
inline Bytes MakePNG(int width, int height, bool interlaced = false) {
  Bytes pixels;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const auto p = TestPixel(x, y);
      pixels.insert(pixels.end(), p.begin(), p.end());
    }
  }
  std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(SPNG_CTX_ENCODER),
                                                     &spng_ctx_free);
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = static_cast<std::uint32_t>(width);
  ihdr.height = static_cast<std::uint32_t>(height);
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  ihdr.interlace_method = interlaced ? SPNG_INTERLACE_ADAM7 : SPNG_INTERLACE_NONE;
  if (spng_set_ihdr(ctx.get(), &ihdr) != 0) std::abort();
  if (spng_encode_image(ctx.get(), pixels.data(), pixels.size(), SPNG_FMT_PNG,
                        SPNG_ENCODE_FINALIZE) != 0) {
    std::abort();
  }
  std::size_t length = 0;
  int error = 0;
  void* buffer = spng_get_png_buffer(ctx.get(), &length, &error);
  if (buffer == nullptr) std::abort();
  const auto* begin = static_cast<const std::uint8_t*>(buffer);
  Bytes png(begin, begin + length);
  std::free(buffer);
  return png;
}

inline void AppendBE32(Bytes& out, std::uint32_t v) {
  out.insert(out.end(), {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                         static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
}

// One chunk with a correct CRC (zlib's crc32), or with `crc` when given.
inline Bytes MakeChunk(std::string_view type, std::span<const std::uint8_t> data,
                       std::optional<std::uint32_t> crc = std::nullopt) {
  Bytes chunk;
  AppendBE32(chunk, static_cast<std::uint32_t>(data.size()));
  chunk.insert(chunk.end(), type.begin(), type.end());
  chunk.insert(chunk.end(), data.begin(), data.end());
  uLong sum = crc32(0L, Z_NULL, 0);
  sum = crc32(sum, chunk.data() + 4, static_cast<uInt>(chunk.size() - 4));
  AppendBE32(chunk, crc.value_or(static_cast<std::uint32_t>(sum)));
  return chunk;
}
inline Bytes MakeChunk(std::string_view type, std::string_view data) {
  const Bytes bytes = ToBytes(data);
  return MakeChunk(type, bytes);
}

// Offset of the first chunk of `type` in a PNG walked from its signature; npos if none.
inline std::size_t FindChunk(const Bytes& png, std::string_view type) {
  for (std::size_t pos = 8; pos + 8 <= png.size();) {
    const std::uint32_t length = (std::uint32_t{png[pos]} << 24) |
                                 (std::uint32_t{png[pos + 1]} << 16) |
                                 (std::uint32_t{png[pos + 2]} << 8) | png[pos + 3];
    if (std::string_view(reinterpret_cast<const char*>(&png[pos + 4]), 4) == type) return pos;
    pos += std::size_t{length} + 12;
  }
  return std::string::npos;
}

// `png` with `chunk` inserted just before the first chunk of type `before`.
inline Bytes InsertBefore(Bytes png, std::string_view before, const Bytes& chunk) {
  const std::size_t at = FindChunk(png, before);
  if (at == std::string::npos) std::abort();
  png.insert(png.begin() + static_cast<std::ptrdiff_t>(at), chunk.begin(), chunk.end());
  return png;
}

// ---- JPEG ----

inline Bytes MakeJPEG(int width, int height) {
  Bytes rgb;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const auto p = TestPixel(x, y);
      rgb.insert(rgb.end(), p.begin(), p.begin() + 3);
    }
  }
  std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitCompress(), &tjDestroy);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  if (tjCompress2(tj.get(), rgb.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_444, 95,
                  0) != 0) {
    std::abort();
  }
  Bytes jpeg(out, out + size);
  tjFree(out);
  return jpeg;
}

// ---- GIF ----

struct GifFrame {
  int screen_width = 0;
  int screen_height = 0;
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  bool interlaced = false;
  int transparent = NO_TRANSPARENT_COLOR;
  bool second_frame = true;
};

// The palette index the generated GIFs carry at (x, y) of the frame, and the palette colour of
// index i.
inline int GifIndex(int x, int y) { return (x + 2 * y) % 4; }
inline std::array<std::uint8_t, 3> GifColour(int i) {
  return {static_cast<std::uint8_t>(60 * i), static_cast<std::uint8_t>(255 - 60 * i),
          static_cast<std::uint8_t>(i * 20)};
}

inline int AppendGifBytes(GifFileType* gif, const GifByteType* data, int length) {
  auto* out = static_cast<Bytes*>(gif->UserData);
  out->insert(out->end(), data, data + length);
  return length;
}

// A GIF89a with a 4-colour global palette and one frame of GifIndex values, then (unless turned
// off) a second frame of one colour over the whole screen, which a first-frame decoder ignores.
inline Bytes MakeGIF(const GifFrame& f) {
  Bytes out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, AppendGifBytes, &error);
  if (gif == nullptr) std::abort();
  EGifSetGifVersion(gif, true);
  ColorMapObject* palette = GifMakeMapObject(4, nullptr);
  for (int i = 0; i < 4; ++i) {
    const auto c = GifColour(i);
    palette->Colors[i] = GifColorType{c[0], c[1], c[2]};
  }
  bool ok = EGifPutScreenDesc(gif, f.screen_width, f.screen_height, 8, 0, palette) == GIF_OK;
  if (f.transparent != NO_TRANSPARENT_COLOR) {
    GraphicsControlBlock gcb{};
    gcb.TransparentColor = f.transparent;
    GifByteType ext[4];
    const std::size_t n = EGifGCBToExtension(&gcb, ext);
    ok = ok && EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(n), ext) == GIF_OK;
  }
  ok = ok &&
       EGifPutImageDesc(gif, f.left, f.top, f.width, f.height, f.interlaced, nullptr) == GIF_OK;
  std::vector<GifPixelType> line(static_cast<std::size_t>(f.width));
  const auto put_row = [&](int y) {
    for (int x = 0; x < f.width; ++x) line[static_cast<std::size_t>(x)] = GifIndex(x, y);
    ok = ok && EGifPutLine(gif, line.data(), f.width) == GIF_OK;
  };
  if (f.interlaced) {
    // giflib writes lines as given: an interlaced frame takes them in pass order.
    for (const auto& [start, step] : {std::pair{0, 8}, {4, 8}, {2, 4}, {1, 2}}) {
      for (int y = start; y < f.height; y += step) put_row(y);
    }
  } else {
    for (int y = 0; y < f.height; ++y) put_row(y);
  }
  if (f.second_frame) {
    // Solid index 3 over the whole screen.
    ok = ok &&
         EGifPutImageDesc(gif, 0, 0, f.screen_width, f.screen_height, false, nullptr) == GIF_OK;
    std::vector<GifPixelType> solid(static_cast<std::size_t>(f.screen_width), 3);
    for (int y = 0; y < f.screen_height; ++y) {
      ok = ok && EGifPutLine(gif, solid.data(), f.screen_width) == GIF_OK;
    }
  }
  GifFreeMapObject(palette);
  ok = EGifCloseFile(gif, &error) == GIF_OK && ok;
  if (!ok) std::abort();
  return out;
}

// ---- BMP ----

// A 24-bit uncompressed BMP ("BM", 54-byte headers, rows padded to 4 bytes).
inline Bytes MakeBMP(int width, int height) {
  const std::uint32_t row = (static_cast<std::uint32_t>(width) * 3 + 3) & ~3u;
  const std::uint32_t data_size = row * static_cast<std::uint32_t>(height);
  Bytes bmp;
  const auto le32 = [&bmp](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bmp.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  const auto le16 = [&bmp](std::uint16_t v) {
    bmp.push_back(static_cast<std::uint8_t>(v));
    bmp.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  bmp.push_back('B');
  bmp.push_back('M');
  le32(54 + data_size);
  le32(0);
  le32(54);
  le32(40);
  le32(static_cast<std::uint32_t>(width));
  le32(static_cast<std::uint32_t>(height));
  le16(1);
  le16(24);
  le32(0);
  le32(data_size);
  le32(2835);
  le32(2835);
  le32(0);
  le32(0);
  bmp.resize(bmp.size() + data_size, 0x80);
  return bmp;
}

}  // namespace test_support
