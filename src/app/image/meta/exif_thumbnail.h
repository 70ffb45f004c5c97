// The JPEG thumbnail embedded in the EXIF block of a JPEG stream, as stored there. Stateless; the
// reader belongs to the caller for the duration of the call.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "app/base/error.h"
#include "app/base/seekable_reader.h"

namespace app::image::meta {

// Decodes the EXIF data of the stream and returns the bytes its IFD1 points at. Any problem on the
// way is an error, a broken EXIF, GPS or interoperability sub-directory included; the bytes are
// not checked to be a JPEG.
std::expected<std::vector<std::uint8_t>, Error> GetThumbnail(base::SeekableReader& r);

}  // namespace app::image::meta
