// JPEG scaling for target-size compression: scales a JPEG in memory through the epeg layer and
// carries the source's EXIF segment over into the scaled file. Stateless; calls on different
// files may run concurrently.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "app/base/error.h"

namespace app::image::codec {

// Scales the JPEG at `input` to `width` x `height` (each side clamped to 1..the source's side) at
// quality 100 and puts the source's EXIF segment, byte for byte, in front as the first APP1
// segment. Returns the scaled JPEG; with a non-empty `output` it is also written there (0666 less
// the umask, truncating). Errors: the source cannot be opened; the epeg layer's error; the
// source's or the scaled segments cannot be parsed or written back; the output cannot be written.
std::expected<std::vector<std::uint8_t>, Error> jpgResizePreserveExif(const std::string& input,
                                                                      const std::string& output,
                                                                      int width, int height);

}  // namespace app::image::codec
