// The PNG encoding of a decoded image. Stateless: every call owns its encoder, so calls may run
// concurrently from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "app/base/error.h"
#include "app/image/codec/decode.h"

namespace app::image::codec {

// An 8-bit PNG of `image`: RGBA, or RGB when every pixel is opaque (the pixels decode the same);
// zlib's default level with run-length matching and the Paeth filter on every row, which keeps
// files as small as the encoder's defaults at about a third of the time. "png: ..." on failure.
std::expected<std::vector<std::uint8_t>, Error> PNGImageToBytes(const Image& image);

}  // namespace app::image::codec
