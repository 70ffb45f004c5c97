// Resizing an image file to a PNG of an exact size: decoded (PNG, JPEG or GIF), resampled with the
// Mitchell filter and encoded. Stateless; calls may run concurrently from any thread.
#pragma once

#include <expected>
#include <string>

#include "app/base/error.h"
#include "app/image/codec/decode.h"

namespace app::image::codec {

// Decodes the image at `input` (row by row: OpenResampled), resamples it to exactly `width` x
// `height` (growing or shrinking; the aspect ratio is the caller's business) and, with a non-empty
// `output`, writes it there as PNG (0666 less the umask, truncating). Returns the resampled image.
// Errors: the decoder's; "resize: invalid size WxH" for a side below 1 or past kMaxResizeSide, or
// more than kMaxImagePixels pixels; the encoder's or the write's.
std::expected<Image, Error> ResizePNG(const std::string& input, const std::string& output,
                                      int width, int height);

}  // namespace app::image::codec
