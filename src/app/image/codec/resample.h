// In-process resampling of decoded images with the Mitchell-Netravali filter, from a decoded
// image or from a file decoded row by row. Stateless: every call owns its buffers, so calls may
// run concurrently from any thread (a call may use a second thread of its own: OpenResampled).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "app/base/error.h"
#include "app/base/fs.h"
#include "app/image/codec/decode.h"

namespace app::image::codec {

// The longest side a resize may produce: the most a GIF can hold (JPEG stops at 65500). The
// resampler's filter tables and working rows grow with the sides, by tens of bytes per output
// column or row; this keeps them at a few megabytes, whatever the pixel count.
inline constexpr std::uint64_t kMaxResizeSide = 65535;

// Refuses a resize to `width` x `height` for its size alone, before anything is decoded, allocated
// or run: "target size WxH is too large" for a side past kMaxResizeSide or more than
// kMaxImagePixels pixels (the product taken without overflow). A side of 0 means "no resize" to
// the callers and is not judged here.
Error CheckResizeTarget(std::uint64_t width, std::uint64_t height);

// `image` resampled to `width` x `height` with the Mitchell-Netravali filter (B = C = 1/3), alpha
// weighted (colours of transparent pixels do not bleed; where everything under the filter is
// transparent they are the plain mean), the border pixels repeated past the edges, values
// resampled as stored (no sRGB linearisation) and rounded to the nearest. "resize: invalid size
// WxH" for a side below 1 or past kMaxResizeSide, or more than kMaxImagePixels pixels.
std::expected<Image, Error> ResampleMitchell(const Image& image, int width, int height);

// Picks the output size of OpenResampled from the decoded image's size; nullopt keeps the image
// as decoded.
using SizeFor = std::function<std::optional<Dimensions>(Dimensions source)>;

// Decodes the image at `input` (openImageRows: a non-interlaced PNG is never held at full size)
// and resamples it as ResampleMitchell does, row by row while decoding, to the size `size_for`
// gives. A source of a quarter megapixel or more is resampled on a second thread, started and
// joined within the call, while the calling thread decodes (PipedRows: PipedRowsBytes of its
// width besides the decoder's and resampler's rows); the pixels are the same either way. Errors:
// the decoder's first, then "resize: invalid size WxH" for an invalid size.
std::expected<Image, Error> OpenResampled(const std::string& input, const SizeFor& size_for);

// The same for a file already open and at its start; `path` names it in errors.
std::expected<Image, Error> OpenResampled(base::fs::UniqueFd file, const std::string& path,
                                          const SizeFor& size_for);

}  // namespace app::image::codec
