// In-process resampling of decoded images (PNG, JPEG or GIF sources) with the Mitchell-Netravali
// filter, and the PNG encoding of a decoded image. Stateless: every call owns its buffers and
// encoder, so calls may run concurrently from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/base/error.h"
#include "app/image/codec/decode.h"

namespace app::image::codec {

struct ResizePNGResult {
  Image image;  // the resampled image; empty when decoding or resampling failed
  Error err;
};

// Decodes the image at `input` (as openImage does, row by row: OpenResampled), resamples it to
// exactly `width` x `height` (growing or shrinking; the aspect ratio is the caller's business) and,
// with a non-empty `output`, writes it there as PNG (0666 less the umask, truncating). Errors: the
// decoder's; "resize: invalid size WxH" for a side below 1 or more than kMaxImagePixels pixels; an
// encode or write error comes back together with the image.
ResizePNGResult ResizePNG(const std::string& input, const std::string& output, int width,
                          int height);

// `image` resampled to `width` x `height` with the Mitchell-Netravali filter (B = C = 1/3), alpha
// weighted (colours of transparent pixels do not bleed; where everything under the filter is
// transparent they are the plain mean), the border pixels repeated past the edges, values
// resampled as stored (no sRGB linearisation) and rounded to the nearest. Same size errors as
// ResizePNG.
std::expected<Image, Error> ResampleMitchell(const Image& image, int width, int height);

// Picks the output size of OpenResampled from the decoded image's size; nullopt keeps the image
// as decoded.
using SizeFor = std::function<std::optional<Dimensions>(Dimensions source)>;

// Decodes the image at `input` (openImageRows: a non-interlaced PNG is never held at full size)
// and resamples it as ResampleMitchell does, row by row while decoding, to the size `size_for`
// gives. Errors: the decoder's first, then "resize: invalid size WxH" for an invalid size.
std::expected<Image, Error> OpenResampled(const std::string& input, const SizeFor& size_for);

// An 8-bit PNG of `image`: RGBA, or RGB when every pixel is opaque (the pixels decode the same);
// zlib's default level with run-length matching and the Paeth filter on every row, which keeps
// files as small as the encoder's defaults at about a third of the time. "png: ..." on failure.
std::expected<std::vector<std::uint8_t>, Error> PNGImageToBytes(const Image& image);

}  // namespace app::image::codec
