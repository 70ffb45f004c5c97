#include "app/image/codec/epeg.h"

// clang-format off
#include <cstdio>  // jpeglib.h needs FILE and size_t first
#include <jpeglib.h>
#include <jerror.h>
// clang-format on
#include <fmt/format.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <new>
#include <utility>

#include "app/base/fs.h"
#include "app/image/codec/decode.h"

namespace app::image::codec::epeg {

namespace fs = base::fs;

const Error ErrEncode = Error::New("Epeg encode error");

Error OpenError(const std::string& path) {
  return Error::New(fmt::format("Epeg could not open image {}", path));
}

namespace {

// ---- libjpeg decoding: errors leave through longjmp, so the functions that call into libjpeg
// keep no local object with a destructor. ----

struct ErrorManager {
  jpeg_error_mgr pub;  // first: libjpeg hands back a pointer to it
  std::jmp_buf jump;
  bool truncated = false;  // the data ran out before the image was complete
};

[[noreturn]] void ErrorExit(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1);
}

// Warnings are tolerated (stray bytes, a corrupt block) except the end of the data in the middle
// of the image; trace messages are ignored. Nothing is printed.
void EmitMessage(j_common_ptr cinfo, int level) {
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) {
    reinterpret_cast<ErrorManager*>(cinfo->err)->truncated = true;
  }
}

void OutputMessage(j_common_ptr) {}

// One decompressor over bytes owned by the caller; destroyed with the object.
struct Decompressor {
  jpeg_decompress_struct cinfo{};
  ErrorManager err{};
  bool created = false;

  Decompressor() = default;
  Decompressor(const Decompressor&) = delete;
  Decompressor& operator=(const Decompressor&) = delete;
  ~Decompressor() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

// Sets up `d` over `data` and reads the header. False when the bytes hold no JPEG header.
bool ReadHeader(Decompressor& d, const std::uint8_t* data, std::size_t size) {
  d.cinfo.err = jpeg_std_error(&d.err.pub);
  d.err.pub.error_exit = ErrorExit;
  d.err.pub.emit_message = EmitMessage;
  d.err.pub.output_message = OutputMessage;
  if (setjmp(d.err.jump) != 0) return false;
  d.created = true;  // a partly created object is still safe to destroy
  jpeg_create_decompress(&d.cinfo);
  jpeg_mem_src(&d.cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&d.cinfo, TRUE);
  return d.cinfo.image_width > 0 && d.cinfo.image_height > 0;
}

// Chooses the output colour space and the smallest scale n/8 whose output is at least `want` on
// both sides (8/8 always is, as `want` never exceeds the source). False on a libjpeg error.
bool ChooseScale(Decompressor& d, Size want) {
  if (setjmp(d.err.jump) != 0) return false;
  switch (d.cinfo.jpeg_color_space) {
    case JCS_GRAYSCALE:
      d.cinfo.out_color_space = JCS_GRAYSCALE;
      break;
    case JCS_CMYK:
    case JCS_YCCK:
      d.cinfo.out_color_space = JCS_CMYK;
      break;
    default:
      d.cinfo.out_color_space = JCS_RGB;
      break;
  }
  for (unsigned n = 1; n <= 8; ++n) {
    d.cinfo.scale_num = n;
    d.cinfo.scale_denom = 8;
    jpeg_calc_output_dimensions(&d.cinfo);
    if (d.cinfo.output_width >= static_cast<JDIMENSION>(want.width) &&
        d.cinfo.output_height >= static_cast<JDIMENSION>(want.height)) {
      break;
    }
  }
  return true;
}

// Decodes every row into `pixels` (already sized output_width * output_height * components).
// False on a libjpeg error or when the data ends before the last row.
bool ReadRows(Decompressor& d, std::uint8_t* pixels) {
  if (setjmp(d.err.jump) != 0) return false;
  jpeg_start_decompress(&d.cinfo);
  const std::size_t stride = std::size_t{d.cinfo.output_width} * d.cinfo.output_components;
  JSAMPROW rows[8];
  while (d.cinfo.output_scanline < d.cinfo.output_height) {
    const JDIMENSION first = d.cinfo.output_scanline;
    const JDIMENSION count = std::min<JDIMENSION>(8, d.cinfo.output_height - first);
    for (JDIMENSION i = 0; i < count; ++i) rows[i] = pixels + (first + i) * stride;
    jpeg_read_scanlines(&d.cinfo, rows, count);
  }
  return !d.err.truncated;
}

// ---- raster work ----

struct Raster {
  int width = 0;
  int height = 0;
  int channels = 0;
  std::vector<std::uint8_t> pixels;
};

// CMYK as libjpeg gives it (inverted when an Adobe marker was seen, as Adobe writes it) to RGB.
void CmykToRgb(Raster& r, bool adobe_inverted) {
  const std::size_t count = static_cast<std::size_t>(r.width) * r.height;
  std::uint8_t* p = r.pixels.data();
  for (std::size_t i = 0; i < count; ++i) {
    int c = p[i * 4], m = p[i * 4 + 1], y = p[i * 4 + 2], k = p[i * 4 + 3];
    if (!adobe_inverted) {
      c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
    }
    p[i * 3] = static_cast<std::uint8_t>((c * k + 127) / 255);
    p[i * 3 + 1] = static_cast<std::uint8_t>((m * k + 127) / 255);
    p[i * 3 + 2] = static_cast<std::uint8_t>((y * k + 127) / 255);
  }
  r.channels = 3;
  r.pixels.resize(count * 3);
}

// For each of `out` positions, the `in` positions it covers and their shares: output pixel o
// covers [o * in / out, (o + 1) * in / out) of the input, each input pixel weighted by the
// overlap. Shares sum to 1. Meant for in >= out.
struct Taps {
  std::vector<int> first;     // per output: first input index
  std::vector<int> count;     // per output: number of inputs
  std::vector<int> offset;    // per output: index of its first weight
  std::vector<float> weight;  // all weights, output by output
};

Taps AreaTaps(int in, int out) {
  Taps t;
  t.first.resize(out);
  t.count.resize(out);
  t.offset.resize(out);
  const double scale = static_cast<double>(in) / out;
  for (int o = 0; o < out; ++o) {
    const double a = o * scale;
    const double b = std::min<double>(in, (o + 1) * scale);
    const int lo = static_cast<int>(std::floor(a));
    const int hi = std::max(lo + 1, std::min(in, static_cast<int>(std::ceil(b))));
    t.first[o] = lo;
    t.count[o] = hi - lo;
    t.offset[o] = static_cast<int>(t.weight.size());
    double total = 0;
    for (int i = lo; i < hi; ++i) {
      const double w = std::max(0.0, std::min(b, i + 1.0) - std::max(a, static_cast<double>(i)));
      t.weight.push_back(static_cast<float>(w));
      total += w;
    }
    for (int k = 0; k < hi - lo; ++k) {
      float& w = t.weight[t.offset[o] + k];
      w = total > 0 ? static_cast<float>(w / total) : 1.0f / (hi - lo);
    }
  }
  return t;
}

// Box (area-averaging) reduction to exactly width x height; width <= src.width and height <=
// src.height. Rows are made one at a time from horizontally reduced source rows, each computed
// once.
Raster AreaResample(const Raster& src, int width, int height) {
  const int ch = src.channels;
  const Taps tx = AreaTaps(src.width, width);
  const Taps ty = AreaTaps(src.height, height);
  Raster dst{width, height, ch, std::vector<std::uint8_t>(std::size_t(width) * height * ch)};
  const std::size_t row_len = std::size_t(width) * ch;
  std::vector<float> hrow(row_len);
  std::vector<float> acc(row_len);
  int cached = -1;
  const auto horizontal = [&](int y) {
    if (y == cached) return;
    const std::uint8_t* in = src.pixels.data() + std::size_t(y) * src.width * ch;
    for (int x = 0; x < width; ++x) {
      const float* w = &tx.weight[tx.offset[x]];
      const std::uint8_t* p = in + std::size_t(tx.first[x]) * ch;
      for (int c = 0; c < ch; ++c) {
        float sum = 0;
        for (int k = 0; k < tx.count[x]; ++k) sum += w[k] * p[k * ch + c];
        hrow[std::size_t(x) * ch + c] = sum;
      }
    }
    cached = y;
  };
  for (int y = 0; y < height; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (int k = 0; k < ty.count[y]; ++k) {
      horizontal(ty.first[y] + k);
      const float w = ty.weight[ty.offset[y] + k];
      for (std::size_t i = 0; i < row_len; ++i) acc[i] += w * hrow[i];
    }
    std::uint8_t* out = dst.pixels.data() + std::size_t(y) * row_len;
    for (std::size_t i = 0; i < row_len; ++i) {
      out[i] = static_cast<std::uint8_t>(std::clamp(acc[i] + 0.5f, 0.0f, 255.0f));
    }
  }
  return dst;
}

struct TjDestroy {
  void operator()(void* handle) const { tjDestroy(handle); }
};
struct TjFree {
  void operator()(unsigned char* buffer) const { tjFree(buffer); }
};

// Baseline JPEG of an RGB or grey raster; chroma is kept at full resolution.
std::expected<std::vector<std::uint8_t>, Error> Compress(const Raster& r, int quality) {
  const std::unique_ptr<void, TjDestroy> tj(tjInitCompress());
  if (!tj) return std::unexpected(ErrEncode);
  const bool grey = r.channels == 1;
  unsigned char* raw = nullptr;
  unsigned long size = 0;
  const int rc =
      tjCompress2(tj.get(), r.pixels.data(), r.width, 0, r.height, grey ? TJPF_GRAY : TJPF_RGB,
                  &raw, &size, grey ? TJSAMP_GRAY : TJSAMP_444, quality, 0);
  const std::unique_ptr<unsigned char, TjFree> buffer(raw);
  if (rc != 0 || raw == nullptr) return std::unexpected(ErrEncode);
  return std::vector<std::uint8_t>(raw, raw + size);
}

}  // namespace

struct Image::State {
  std::string path;
  std::vector<std::uint8_t> file;
  Size source;
  Size decode;
  Size scaled;
  int quality = 75;
  bool to_file = false;
  std::string output_path;
  std::vector<std::uint8_t> memory;
};

Image::Image(std::unique_ptr<State> state) : state_(std::move(state)) {}
Image::Image(Image&&) noexcept = default;
Image& Image::operator=(Image&&) noexcept = default;
Image::~Image() = default;

std::expected<Image, Error> Image::Open(const std::string& path) {
  auto file = fs::ReadFile(path);
  if (!file) return std::unexpected(OpenError(path));
  return FromBytes(std::move(*file), path);
}

std::expected<Image, Error> Image::FromBytes(std::vector<std::uint8_t> file,
                                             const std::string& path) {
  auto state = std::make_unique<State>();
  state->path = path;
  state->file = std::move(file);
  {
    Decompressor d;
    if (!ReadHeader(d, state->file.data(), state->file.size())) {
      return std::unexpected(OpenError(path));
    }
    state->source = {static_cast<int>(d.cinfo.image_width), static_cast<int>(d.cinfo.image_height)};
  }
  const std::uint64_t pixels = std::uint64_t(state->source.width) * state->source.height;
  if (pixels > image::codec::kMaxImagePixels) {
    return std::unexpected(Error::New(
        fmt::format("Epeg could not open image {}: {}x{} pixels, more than the limit of {}", path,
                    state->source.width, state->source.height, image::codec::kMaxImagePixels)));
  }
  state->decode = state->source;
  return Image(std::move(state));
}

Size Image::SourceSize() const { return state_->source; }

void Image::SetDecodeSize(int width, int height) {
  state_->decode = {std::clamp(width, 1, state_->source.width),
                    std::clamp(height, 1, state_->source.height)};
}

Size Image::DecodeSize() const { return state_->decode; }

void Image::SetQuality(int quality) { state_->quality = std::clamp(quality, 1, 100); }

void Image::SetFileOutput(std::string path) {
  state_->to_file = true;
  state_->output_path = std::move(path);
}

void Image::SetMemoryOutput() {
  state_->to_file = false;
  state_->output_path.clear();
}

const std::vector<std::uint8_t>& Image::MemoryOutput() const { return state_->memory; }

Size Image::ScaledDecodeSize() const { return state_->scaled; }

int Image::Encode() {
  State& s = *state_;
  s.memory.clear();
  try {
    Raster raster;
    bool adobe = false;
    {
      Decompressor d;
      if (!ReadHeader(d, s.file.data(), s.file.size()) || !ChooseScale(d, s.decode)) return 1;
      raster.width = static_cast<int>(d.cinfo.output_width);
      raster.height = static_cast<int>(d.cinfo.output_height);
      raster.channels = d.cinfo.out_color_components;
      s.scaled = {raster.width, raster.height};
      raster.pixels.resize(std::size_t(raster.width) * raster.height * raster.channels);
      if (!ReadRows(d, raster.pixels.data())) return 1;
      adobe = d.cinfo.saw_Adobe_marker != 0;
    }
    if (raster.channels == 4) CmykToRgb(raster, adobe);
    if (raster.width != s.decode.width || raster.height != s.decode.height) {
      raster = AreaResample(raster, s.decode.width, s.decode.height);
    }
    auto jpeg = Compress(raster, s.quality);
    if (!jpeg) return 1;
    if (s.to_file) return fs::WriteFile(s.output_path, *jpeg) ? 1 : 0;
    s.memory = std::move(*jpeg);
    return 0;
  } catch (const std::bad_alloc&) {
    return 1;
  }
}

std::expected<std::vector<std::uint8_t>, Error> Resize(const std::string& input,
                                                       const std::string& output, int width,
                                                       int height) {
  auto image = Image::Open(input);
  if (!image) return std::unexpected(image.error());
  image->SetDecodeSize(width, height);
  image->SetQuality(100);
  if (output.empty()) {
    image->SetMemoryOutput();
  } else {
    image->SetFileOutput(output);
  }
  if (image->Encode() != 0) return std::unexpected(ErrEncode);
  if (!output.empty()) return std::vector<std::uint8_t>();
  return image->MemoryOutput();
}

Size calcThumbnailSize(std::int64_t width, std::int64_t height, std::int64_t size,
                       ScaleType scale) {
  (void)scale;  // fit is the only scale type
  std::int64_t w = width;
  std::int64_t h = height;
  if (width > height) {
    if (width > size) {
      w = size;
      h = height * size / width;
    }
  } else if (height > size) {
    w = width * size / height;
    h = size;
  }
  return {static_cast<int>(w), static_cast<int>(h)};
}

namespace {

std::expected<std::vector<std::uint8_t>, Error> ThumbnailOf(std::expected<Image, Error> image,
                                                            int size, int quality,
                                                            ScaleType scale) {
  if (!image) return std::unexpected(image.error());
  const Size source = image->SourceSize();
  const Size target = calcThumbnailSize(source.width, source.height, size, scale);
  image->SetDecodeSize(target.width, target.height);
  image->SetQuality(quality);
  image->SetMemoryOutput();
  if (image->Encode() != 0) return std::unexpected(ErrEncode);
  std::vector<std::uint8_t> bytes = image->MemoryOutput();
  return bytes;
}

// libjpeg's rounding of a side scaled by n/8 (jdiv_round_up in jpeg_calc_output_dimensions).
int ScaledSide(int side, int n) {
  return static_cast<int>((static_cast<std::int64_t>(side) * n + 7) / 8);
}

}  // namespace

std::expected<std::vector<std::uint8_t>, Error> Thumbnail(const std::string& input, int size,
                                                          int quality, ScaleType scale) {
  return ThumbnailOf(Image::Open(input), size, quality, scale);
}

std::expected<std::vector<std::uint8_t>, Error> Thumbnail(std::vector<std::uint8_t> file,
                                                          const std::string& input, int size,
                                                          int quality, ScaleType scale) {
  return ThumbnailOf(Image::FromBytes(std::move(file), input), size, quality, scale);
}

Size ScaledDecodeSizeFor(Size source, Size want) {
  for (int n = 1; n < 8; ++n) {
    const Size scaled{ScaledSide(source.width, n), ScaledSide(source.height, n)};
    if (scaled.width >= want.width && scaled.height >= want.height) return scaled;
  }
  return source;
}

}  // namespace app::image::codec::epeg
