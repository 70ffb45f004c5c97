/*
 * Resizes an image in memory and can write the result as a PNG. ResizePNG runs the chain: open the
 * input, resample to the asked size, then encode and write if there is an output path. Resampling
 * and encoding can also be called alone, so each checks the pixel buffer it is given. The first
 * error ends the chain.
 */
#include "app/util/img/resize_png.h"

#include <fmt/format.h>
#include <spng.h>

#include <cstdlib>
#include <memory>
#include <utility>

#include "app/util/fs.h"

#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#include <stb/stb_image_resize.h>

namespace app::util::img {
namespace {

struct SpngFree {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

std::unexpected<Error> SpngFail(int code) {
  return std::unexpected(Error::New(fmt::format("png: {}", spng_strerror(code))));
}

// The signs are checked before the casts, which would turn a negative side into a huge number. The
// product is taken in 64 bits: 70000 x 70000 is 4,900,000,000, which would not fit in 32.
bool ValidSize(int width, int height) {
  return width >= 1 && height >= 1 &&
         std::uint64_t(width) * std::uint64_t(height) <= kMaxImagePixels;
}

}  // namespace

std::expected<Image, Error> ResampleMitchell(const Image& image, int width, int height) {
  if (!ValidSize(width, height)) {
    return std::unexpected(Error::New(fmt::format("resize: invalid size {}x{}", width, height)));
  }
  // The resampler sees only a pointer and a stride, so a short buffer would be read past its end.
  // At 4 bytes a pixel, a 2x3 image must hold exactly 24.
  if (image.width < 1 || image.height < 1 ||
      image.pixels.size() != std::size_t(image.width) * image.height * 4) {
    return std::unexpected(Error::New("resize: empty or inconsistent source image"));
  }
  Image out;
  out.width = width;
  out.height = height;
  out.pixels.resize(std::size_t(width) * height * 4);
  // Values are resampled as stored (no sRGB linearisation); alpha is channel 3 and weights the
  // colours.
  const int ok = stbir_resize_uint8_generic(
      image.pixels.data(), image.width, image.height, image.width * 4, out.pixels.data(), width,
      height, width * 4, 4, 3, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_MITCHELL, STBIR_COLORSPACE_LINEAR,
      nullptr);
  if (ok == 0) return std::unexpected(Error::New("resize: resampler failed"));
  return out;
}

std::expected<std::vector<std::uint8_t>, Error> PNGImageToBytes(const Image& image) {
  if (image.width < 1 || image.height < 1 ||
      image.pixels.size() != std::size_t(image.width) * image.height * 4) {
    return std::unexpected(Error::New("png: empty or inconsistent image"));
  }
  // An image without transparency is written as RGB: the same pixels, a quarter less to compress.
  bool opaque = true;
  // Starts at the first pixel's alpha byte and stops at the first value below 255.
  for (std::size_t i = 3; i < image.pixels.size() && opaque; i += 4) {
    opaque = image.pixels[i] == 255;
  }
  std::vector<std::uint8_t> rgb;
  if (opaque) {
    // Four bytes a pixel become three: 8 bytes for two pixels shrink to 6.
    rgb.resize(image.pixels.size() / 4 * 3);
    for (std::size_t i = 0, o = 0; i < image.pixels.size(); i += 4, o += 3) {
      rgb[o] = image.pixels[i];
      rgb[o + 1] = image.pixels[i + 1];
      rgb[o + 2] = image.pixels[i + 2];
    }
  }
  const std::vector<std::uint8_t>& pixels = opaque ? rgb : image.pixels;

  const std::unique_ptr<spng_ctx, SpngFree> ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return std::unexpected(Error::New("png: out of memory"));
  // From here ret carries the first failure: later steps are skipped and one check after them
  // reports it.
  int ret = spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = static_cast<std::uint32_t>(image.width);
  ihdr.height = static_cast<std::uint32_t>(image.height);
  ihdr.bit_depth = 8;
  ihdr.color_type = opaque ? SPNG_COLOR_TYPE_TRUECOLOR : SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  if (ret == 0) ret = spng_set_ihdr(ctx.get(), &ihdr);
  if (ret == 0) {
    ret = spng_encode_image(ctx.get(), pixels.data(), pixels.size(), SPNG_FMT_PNG,
                            SPNG_ENCODE_FINALIZE);
  }
  if (ret != 0) return SpngFail(ret);
  std::size_t length = 0;
  void* raw = spng_get_png_buffer(ctx.get(), &length, &ret);
  if (raw == nullptr) return SpngFail(ret);
  // The encoded buffer belongs to the caller and comes from malloc; this frees it even if the copy
  // into the vector throws.
  const std::unique_ptr<void, decltype(&std::free)> buffer(raw, &std::free);
  const auto* begin = static_cast<const std::uint8_t*>(raw);
  return std::vector<std::uint8_t>(begin, begin + length);
}

ResizePNGResult ResizePNG(const std::string& input, const std::string& output, int width,
                          int height) {
  auto decoded = openImage(input);
  if (!decoded) return {{}, decoded.error()};
  auto resized = ResampleMitchell(*decoded, width, height);
  if (!resized) return {{}, resized.error()};
  if (!output.empty()) {
    auto png = PNGImageToBytes(*resized);
    // A failure to encode or write still returns the resized pixels, so a filled image does not
    // prove that the file was written; the error must be checked.
    if (!png) return {std::move(*resized), png.error()};
    if (auto err = fs::WriteFile(output, *png)) return {std::move(*resized), err};
  }
  return {std::move(*resized), {}};
}

}  // namespace app::util::img
