#include "app/image/codec/decode.h"

#include <fmt/format.h>
#include <gif_lib.h>
#include <spng.h>
#include <sys/stat.h>
#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "app/base/fs.h"
#include "app/image/codec/format.h"
#include "app/image/codec/spng.h"

namespace app::image::codec {
namespace {

// Check mode decodes the whole stream, so it fails exactly where a full decode fails, but keeps
// no pixels. Row mode hands a non-interlaced PNG's rows to a sink as they are decoded; for
// everything else it is the same as keeping the pixels.
enum class Mode { kKeepPixels, kCheckOnly, kRows };

std::unexpected<Error> Fail(std::string text) {
  return std::unexpected(Error::New(std::move(text)));
}

// Refuses sizes whose RGBA raster would pass kMaxImagePixels, before anything is allocated.
std::optional<std::unexpected<Error>> CheckSize(std::string_view format, std::uint64_t width,
                                                std::uint64_t height) {
  if (width > kMaxImagePixels || height > kMaxImagePixels || width * height > kMaxImagePixels) {
    return Fail(fmt::format("{}: image too large ({}x{} pixels, at most {} allowed)", format, width,
                            height, kMaxImagePixels));
  }
  return std::nullopt;
}

// ---- PNG (libspng) ----

// Where a PNG is read from: bytes in memory, or an open file read as the decoder goes (then the
// file's contents are never held whole).
struct PngInput {
  std::span<const std::uint8_t> bytes;
  std::FILE* file = nullptr;
};

std::expected<Image, Error> DecodePNG(PngInput input, Mode mode, RowSink* sink) {
  const SpngContext ctx(spng_ctx_new(0));
  if (!ctx) return Fail("png: out of memory");
  // Ancillary chunks (text, ICC profiles) are held in memory while decoding; 64 MiB each and in
  // all is far more than any real file carries.
  constexpr std::size_t kChunkLimit = std::size_t{64} << 20;
  int ret = spng_set_chunk_limits(ctx.get(), kChunkLimit, kChunkLimit);
  if (ret == 0) {
    ret = input.file != nullptr
              ? spng_set_png_file(ctx.get(), input.file)
              : spng_set_png_buffer(ctx.get(), input.bytes.data(), input.bytes.size());
  }
  if (ret != 0) return SpngError(ret);

  spng_ihdr ihdr{};
  if ((ret = spng_get_ihdr(ctx.get(), &ihdr)) != 0) return SpngError(ret);
  if (auto too_large = CheckSize("png", ihdr.width, ihdr.height)) return *too_large;

  Image image;
  image.width = static_cast<int>(ihdr.width);
  image.height = static_cast<int>(ihdr.height);
  const std::size_t stride = std::size_t{ihdr.width} * 4;
  // Interlaced rows arrive pass by pass, not in image order: those images are kept whole.
  if (mode == Mode::kRows && ihdr.interlace_method != SPNG_INTERLACE_NONE) mode = Mode::kKeepPixels;
  std::vector<std::uint8_t> row;
  if (mode == Mode::kKeepPixels) {
    image.pixels.resize(stride * ihdr.height);
  } else {
    row.resize(stride);
  }
  if (mode == Mode::kRows) sink->Begin(image.width, image.height);

  ret = spng_decode_image(ctx.get(), nullptr, 0, SPNG_FMT_RGBA8,
                          SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE);
  if (ret != 0) return SpngError(ret);
  // Rows arrive in file order; for an interlaced image each pass row is spread over its image
  // row, so with a full raster every pixel lands in place.
  do {
    spng_row_info info{};
    ret = spng_get_row_info(ctx.get(), &info);
    if (ret != 0) break;
    std::uint8_t* out = mode == Mode::kKeepPixels
                            ? image.pixels.data() + std::size_t{info.row_num} * stride
                            : row.data();
    ret = spng_decode_row(ctx.get(), out, stride);
    // SPNG_EOI comes with the last row, which is complete then.
    if (mode == Mode::kRows && (ret == 0 || ret == SPNG_EOI)) sink->Row(out);
  } while (ret == 0);
  if (ret != SPNG_EOI) return SpngError(ret);
  return image;
}

// ---- JPEG (TurboJPEG) ----

struct TjDestroy {
  void operator()(void* handle) const { tjDestroy(handle); }
};

// After a call that returned -1: errors are fatal, and so is the warning that the stream ended
// early (a truncated file); other warnings (stray bytes, a corrupt block) leave a usable image.
bool IsFatal(tjhandle tj) {
  if (tjGetErrorCode(tj) != TJERR_WARNING) return true;
  return std::string_view(tjGetErrorStr2(tj)).find("Premature end") != std::string_view::npos;
}

std::expected<Image, Error> DecodeJPEG(std::span<const std::uint8_t> bytes, Mode mode) {
  const std::unique_ptr<void, TjDestroy> tj(tjInitDecompress());
  if (!tj) return Fail(fmt::format("jpeg: {}", tjGetErrorStr2(nullptr)));
  const auto tj_fail = [&tj] { return Fail(fmt::format("jpeg: {}", tjGetErrorStr2(tj.get()))); };

  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colorspace = 0;
  if (tjDecompressHeader3(tj.get(), bytes.data(), bytes.size(), &width, &height, &subsampling,
                          &colorspace) != 0 &&
      IsFatal(tj.get())) {
    return tj_fail();
  }
  if (width <= 0 || height <= 0) return Fail("jpeg: invalid image size");
  if (auto too_large = CheckSize("jpeg", static_cast<std::uint64_t>(width),
                                 static_cast<std::uint64_t>(height))) {
    return *too_large;
  }

  // CMYK and YCCK come out as (Adobe-inverted) CMYK and are turned into RGB here; every other
  // colour space straight as RGBA.
  const bool cmyk = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
  const int pixel_format = cmyk ? TJPF_CMYK : TJPF_RGBA;
  int out_width = width;
  int out_height = height;
  if (mode == Mode::kCheckOnly) {
    // The smallest scale still entropy-decodes every block, so every stream error shows.
    int count = 0;
    const tjscalingfactor* factors = tjGetScalingFactors(&count);
    if (factors != nullptr && count > 0) {
      const tjscalingfactor smallest = *std::min_element(
          factors, factors + count, [](const tjscalingfactor& a, const tjscalingfactor& b) {
            return a.num * b.denom < b.num * a.denom;
          });
      out_width = TJSCALED(width, smallest);
      out_height = TJSCALED(height, smallest);
    }
  }
  std::vector<std::uint8_t> pixels(std::size_t(out_width) * std::size_t(out_height) * 4);
  // LIMITSCANS: a progressive stream with an absurd number of scans fails instead of burning
  // CPU for minutes.
  if (tjDecompress2(tj.get(), bytes.data(), bytes.size(), pixels.data(), out_width, 0, out_height,
                    pixel_format, TJFLAG_LIMITSCANS) != 0) {
    if (IsFatal(tj.get())) return tj_fail();
  }

  Image image;
  image.width = width;
  image.height = height;
  if (mode == Mode::kCheckOnly) return image;
  if (cmyk) {
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
      const unsigned k = pixels[i + 3];
      for (std::size_t c = 0; c < 3; ++c) {
        pixels[i + c] = static_cast<std::uint8_t>((pixels[i + c] * k + 127) / 255);
      }
      pixels[i + 3] = 255;
    }
  }
  image.pixels = std::move(pixels);
  return image;
}

// ---- GIF (giflib), first frame only ----

struct GifSource {
  std::span<const std::uint8_t> bytes;
  std::size_t pos = 0;
};

int ReadGifBytes(GifFileType* gif, GifByteType* dst, int length) {
  auto* source = static_cast<GifSource*>(gif->UserData);
  const std::size_t n =
      std::min(static_cast<std::size_t>(std::max(length, 0)), source->bytes.size() - source->pos);
  std::memcpy(dst, source->bytes.data() + source->pos, n);
  source->pos += n;
  return static_cast<int>(n);
}

struct GifClose {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};

std::unexpected<Error> GifFail(int code) {
  const char* text = GifErrorString(code);
  return Fail(text != nullptr ? fmt::format("gif: {}", text) : fmt::format("gif: error {}", code));
}

std::expected<Image, Error> DecodeGIF(std::span<const std::uint8_t> bytes, Mode mode) {
  GifSource source{bytes};
  int error = 0;
  const std::unique_ptr<GifFileType, GifClose> gif(DGifOpen(&source, ReadGifBytes, &error));
  if (!gif) return GifFail(error);

  // Walk the records up to the first image; the graphic control extension before it may name a
  // transparent colour.
  int transparent = NO_TRANSPARENT_COLOR;
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return GifFail(gif->Error);
    if (type == TERMINATE_RECORD_TYPE) return Fail("gif: no image");
    if (type == IMAGE_DESC_RECORD_TYPE) {
      if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return GifFail(gif->Error);
      break;
    }
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) return GifFail(gif->Error);
      if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr) {
        GraphicsControlBlock gcb{};
        if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK) {
          transparent = gcb.TransparentColor;
        }
      }
      while (block != nullptr) {
        if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) return GifFail(gif->Error);
      }
    }
  }

  const GifImageDesc& frame = gif->Image;
  const int left = std::max(frame.Left, 0);
  const int top = std::max(frame.Top, 0);
  const int frame_width = std::max(frame.Width, 0);
  const int frame_height = std::max(frame.Height, 0);
  const int width = std::max(gif->SWidth, left + frame_width);
  const int height = std::max(gif->SHeight, top + frame_height);
  if (auto too_large =
          CheckSize("gif", static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height))) {
    return *too_large;
  }
  const ColorMapObject* colours = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;
  if (colours == nullptr) return Fail("gif: no colour table");

  Image image;
  image.width = width;
  image.height = height;
  if (mode == Mode::kKeepPixels) image.pixels.assign(std::size_t(width) * height * 4, 0);
  if (frame_width == 0 || frame_height == 0) return image;

  std::vector<GifPixelType> line(static_cast<std::size_t>(frame_width));
  const auto put_line = [&](int y) {
    if (mode != Mode::kKeepPixels) return;
    std::uint8_t* out = image.pixels.data() + (std::size_t(top + y) * width + left) * 4;
    for (int x = 0; x < frame_width; ++x, out += 4) {
      const int index = line[static_cast<std::size_t>(x)];
      // The transparent index, and an index past the colour table, leave the pixel transparent.
      if (index == transparent || index >= colours->ColorCount) continue;
      const GifColorType& c = colours->Colors[index];
      out[0] = c.Red;
      out[1] = c.Green;
      out[2] = c.Blue;
      out[3] = 255;
    }
  };
  const auto read_line = [&](int y) -> bool {
    if (DGifGetLine(gif.get(), line.data(), frame_width) == GIF_ERROR) return false;
    put_line(y);
    return true;
  };
  if (frame.Interlace) {
    constexpr std::array<std::pair<int, int>, 4> kPasses = {{{0, 8}, {4, 8}, {2, 4}, {1, 2}}};
    for (const auto& [start, step] : kPasses) {
      for (int y = start; y < frame_height; y += step) {
        if (!read_line(y)) return GifFail(gif->Error);
      }
    }
  } else {
    for (int y = 0; y < frame_height; ++y) {
      if (!read_line(y)) return GifFail(gif->Error);
    }
  }
  return image;
}

std::expected<int, Error> CountFrames(std::span<const std::uint8_t> bytes, int limit) {
  GifSource source{bytes};
  int error = 0;
  const std::unique_ptr<GifFileType, GifClose> gif(DGifOpen(&source, ReadGifBytes, &error));
  if (!gif) return GifFail(error);
  int frames = 0;
  while (frames < limit) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return GifFail(gif->Error);
    if (type == TERMINATE_RECORD_TYPE) break;
    GifByteType* block = nullptr;
    if (type == IMAGE_DESC_RECORD_TYPE) {
      if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return GifFail(gif->Error);
      ++frames;
      // The frame's compressed data is skipped block by block, never decoded.
      int code_size = 0;
      if (DGifGetCode(gif.get(), &code_size, &block) == GIF_ERROR) return GifFail(gif->Error);
      while (block != nullptr) {
        if (DGifGetCodeNext(gif.get(), &block) == GIF_ERROR) return GifFail(gif->Error);
      }
    } else if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) return GifFail(gif->Error);
      while (block != nullptr) {
        if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) return GifFail(gif->Error);
      }
    }
  }
  return frames;
}

// ---- common ----

std::expected<Image, Error> Decode(std::span<const std::uint8_t> bytes, Mode mode,
                                   RowSink* sink = nullptr) {
  const ImageFormat format = SniffDecodable(bytes);
  if (format == ImageFormat::kPng) return DecodePNG({bytes}, mode, sink);
  // The other decoders keep the whole raster in row mode.
  if (mode == Mode::kRows) mode = Mode::kKeepPixels;
  if (format == ImageFormat::kJpeg) return DecodeJPEG(bytes, mode);
  if (format == ImageFormat::kGif) return DecodeGIF(bytes, mode);
  return Fail("image: unknown format");
}

// Passes rows on and notes whether the decoder streamed them.
class StreamedRows final : public RowSink {
 public:
  explicit StreamedRows(RowSink& sink) : sink_(sink) {}
  void Begin(int width, int height) override {
    begun_ = true;
    sink_.Begin(width, height);
  }
  void Row(const std::uint8_t* rgba) override { sink_.Row(rgba); }
  bool begun() const { return begun_; }

 private:
  RowSink& sink_;
  bool begun_ = false;
};

// Row-mode decoding with `decode` (mode, sink): images the decoder kept whole are handed to the
// sink afterwards.
template <typename DecodeFn>
std::expected<Dimensions, Error> DecodeToSink(const DecodeFn& decode, RowSink& sink) {
  StreamedRows streamed(sink);
  auto image = decode(Mode::kRows, &streamed);
  if (!image) return std::unexpected(image.error());
  if (!streamed.begun()) {
    sink.Begin(image->width, image->height);
    const std::size_t stride = std::size_t(image->width) * 4;
    for (int y = 0; y < image->height; ++y) sink.Row(image->pixels.data() + stride * y);
  }
  return Dimensions{image->width, image->height};
}

// A file's contents in a buffer that is not zero-filled first (a photo's file is tens of MB).
struct FileBytes {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t size = 0;
  std::span<const std::uint8_t> span() const { return {data.get(), size}; }
};

// The rest of an open file from its current position.
std::expected<FileBytes, Error> ReadRest(std::FILE* file, const std::string& path) {
  // Sized from fstat, one byte over so that a file that grew meanwhile is noticed; a file of
  // unknown size (a pipe) starts small. Either way the buffer grows while reads fill it.
  struct stat info {};
  std::size_t capacity = std::size_t{256} * 1024;
  const long position = std::ftell(file);
  if (fstat(fileno(file), &info) == 0 && S_ISREG(info.st_mode) && position >= 0 &&
      info.st_size >= position) {
    capacity = static_cast<std::size_t>(info.st_size - position) + 1;
  }
  FileBytes bytes{std::make_unique_for_overwrite<std::uint8_t[]>(capacity), 0};
  for (;;) {
    bytes.size += std::fread(bytes.data.get() + bytes.size, 1, capacity - bytes.size, file);
    if (bytes.size < capacity) break;
    auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(capacity * 2);
    std::memcpy(bigger.get(), bytes.data.get(), bytes.size);
    bytes.data = std::move(bigger);
    capacity *= 2;
  }
  if (std::ferror(file)) return std::unexpected(base::fs::ErrnoError("read", path, errno));
  return bytes;
}

// Decodes the open file `opened` (at its start; `path` names it in errors) as Decode does. A PNG
// is read by its decoder straight from the file; anything else is read whole first.
std::expected<Image, Error> DecodeOpened(base::fs::UniqueFd opened, const std::string& path,
                                         Mode mode, RowSink* sink = nullptr) {
  const base::fs::UniqueFile file(::fdopen(opened.get(), "rb"));
  if (!file) return std::unexpected(base::fs::ErrnoError("open", path, errno));
  opened.Release();  // the stream owns the descriptor now
  // As many bytes as the longest signature (PNG's).
  std::array<std::uint8_t, 8> head{};
  const std::size_t got = std::fread(head.data(), 1, head.size(), file.get());
  if (std::ferror(file.get())) return std::unexpected(base::fs::ErrnoError("read", path, errno));
  if (SniffDecodable(std::span<const std::uint8_t>(head.data(), got)) == ImageFormat::kPng &&
      std::fseek(file.get(), 0, SEEK_SET) == 0) {
    return DecodePNG({{}, file.get()}, mode, sink);
  }
  auto rest = ReadRest(file.get(), path);
  if (!rest) return std::unexpected(rest.error());
  // The first bytes go back in front of the rest.
  FileBytes bytes{std::make_unique_for_overwrite<std::uint8_t[]>(got + rest->size),
                  got + rest->size};
  std::memcpy(bytes.data.get(), head.data(), got);
  if (rest->size > 0) std::memcpy(bytes.data.get() + got, rest->data.get(), rest->size);
  return Decode(bytes.span(), mode, sink);
}

// Decodes the file at `path` as Decode does (DecodeOpened).
std::expected<Image, Error> DecodeFile(const std::string& path, Mode mode,
                                       RowSink* sink = nullptr) {
  auto opened = base::fs::OpenRegularForRead(path);
  if (!opened) return std::unexpected(opened.error());
  return DecodeOpened(*std::move(opened), path, mode, sink);
}

}  // namespace

std::expected<Image, Error> DecodeImage(std::span<const std::uint8_t> bytes) {
  return Decode(bytes, Mode::kKeepPixels);
}

std::expected<Image, Error> openImage(const std::string& input) {
  return DecodeFile(input, Mode::kKeepPixels);
}

std::expected<Dimensions, Error> DecodeImageRows(std::span<const std::uint8_t> bytes,
                                                 RowSink& sink) {
  return DecodeToSink([bytes](Mode mode, RowSink* to) { return Decode(bytes, mode, to); }, sink);
}

std::expected<Dimensions, Error> openImageRows(const std::string& input, RowSink& sink) {
  return DecodeToSink([&input](Mode mode, RowSink* to) { return DecodeFile(input, mode, to); },
                      sink);
}

std::expected<Dimensions, Error> openImageRows(base::fs::UniqueFd file, const std::string& path,
                                               RowSink& sink) {
  // Decoded once: the descriptor is handed on to the one decode.
  return DecodeToSink(
      [&file, &path](Mode mode, RowSink* to) {
        return DecodeOpened(std::move(file), path, mode, to);
      },
      sink);
}

std::expected<Dimensions, Error> GetDimensions(const std::string& input) {
  auto image = DecodeFile(input, Mode::kCheckOnly);
  if (!image) return std::unexpected(image.error());
  return Dimensions{image->width, image->height};
}

std::expected<int, Error> CountGifFrames(std::span<const std::uint8_t> bytes, int limit) {
  if (SniffDecodable(bytes) != ImageFormat::kGif) return Fail("gif: not a GIF");
  return CountFrames(bytes, limit);
}

}  // namespace app::image::codec
