#include "app/image/codec/png_encode.h"

#include <spng.h>
#include <zlib.h>

#include <new>

#include "app/image/codec/spng.h"

namespace app::image::codec {
namespace {

// Encoder output appended to the std::vector<std::uint8_t> at `user`.
int AppendPng(spng_ctx*, void* user, void* data, std::size_t length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(user);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  try {
    out->insert(out->end(), bytes, bytes + length);
  } catch (const std::bad_alloc&) {
    return SPNG_IO_ERROR;  // no exception may cross the C library
  }
  return 0;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, Error> PNGImageToBytes(const Image& image) {
  if (image.width < 1 || image.height < 1 ||
      image.pixels.size() != std::size_t(image.width) * image.height * 4) {
    return std::unexpected(Error::New("png: empty or inconsistent image"));
  }
  // An image without transparency is written as RGB: the same pixels, a quarter less to compress.
  bool opaque = true;
  for (std::size_t i = 3; i < image.pixels.size() && opaque; i += 4) {
    opaque = image.pixels[i] == 255;
  }

  std::vector<std::uint8_t> png;
  const SpngContext ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return std::unexpected(Error::New("png: out of memory"));
  int ret = spng_set_png_stream(ctx.get(), AppendPng, &png);
  // zlib's default level with run-length matching only, and the Paeth filter on every row instead
  // of trying all five per row: on photos the filtered bytes hold hardly any longer matches, and
  // on flat graphics runs are what repeats, so the file comes out as small as with libspng's
  // defaults (or smaller) in about a third of the time.
  if (ret == 0) ret = spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_STRATEGY, Z_RLE);
  if (ret == 0) ret = spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_PAETH);
  spng_ihdr ihdr{};
  ihdr.width = static_cast<std::uint32_t>(image.width);
  ihdr.height = static_cast<std::uint32_t>(image.height);
  ihdr.bit_depth = 8;
  ihdr.color_type = opaque ? SPNG_COLOR_TYPE_TRUECOLOR : SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  if (ret == 0) ret = spng_set_ihdr(ctx.get(), &ihdr);
  if (ret != 0) return SpngError(ret);
  // Room for the unfiltered pixels and then some: only what is written gets touched, and the
  // buffer never moves for images that do not compress.
  const std::size_t stride = std::size_t(image.width) * (opaque ? 3 : 4);
  png.reserve(stride * image.height + stride * image.height / 64 + 4096);

  // Row by row, so that the RGB form is one row at a time.
  ret = spng_encode_image(ctx.get(), nullptr, 0, SPNG_FMT_PNG,
                          SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE);
  std::vector<std::uint8_t> rgb(opaque ? stride : 0);
  for (int y = 0; y < image.height && ret == 0; ++y) {
    const std::uint8_t* row = image.pixels.data() + std::size_t(y) * image.width * 4;
    if (opaque) {
      for (int x = 0; x < image.width; ++x) {
        rgb[3 * x] = row[4 * x];
        rgb[3 * x + 1] = row[4 * x + 1];
        rgb[3 * x + 2] = row[4 * x + 2];
      }
      row = rgb.data();
    }
    ret = spng_encode_row(ctx.get(), row, stride);
  }
  if (ret != SPNG_EOI) return SpngError(ret != 0 ? ret : SPNG_EINTERNAL);
  return png;
}

}  // namespace app::image::codec
