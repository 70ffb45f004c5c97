// JPEG scaling for target-size compression: scales a JPEG in memory through the epeg layer and
// carries the source's EXIF segment over into the scaled file. Stateless; calls on different
// files may run concurrently.
#pragma once

#include <string>

#include "app/image/meta/jpg_chunks.h"

namespace app::image::codec {

// Scales the JPEG at `input` to `width` x `height` (each side clamped to 1..the source's side) at
// quality 100 and puts the source's EXIF segment, byte for byte, in front as the first APP1
// segment. The bytes are the result in every successful case; with a non-empty `output` they are
// also written there (0666 less the umask, truncating).
// Errors: the source cannot be opened (no bytes); the epeg layer's error (no bytes); the source's
// segments cannot be parsed (the scaled bytes without EXIF come back, nothing is written); the
// scaled segments cannot be parsed or written back (no bytes); the output cannot be written (the
// bytes come back).
app::image::meta::BytesResult jpgResizePreserveExif(const std::string& input,
                                                  const std::string& output, int width, int height);

}  // namespace app::image::codec
