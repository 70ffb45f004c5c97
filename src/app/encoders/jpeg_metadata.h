// The metadata trim of every JPEG the service writes: XMP segments removed and the thumbnail cut
// out of the EXIF segment, the rest (EXIF itself, ICC profile, comments, the image data) kept as
// it is. Stateless.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "app/base/error.h"

namespace app::encoders {

// `jpeg` with its XMP segments and EXIF thumbnail removed; fails when its segments do not parse.
// Segment notices, and a thumbnail that cannot be cut (the segment is then kept whole), are
// printed as lines on standard output, the latter as "warning: <step> StripThumbnail err: ...".
std::expected<std::vector<std::uint8_t>, Error> TrimJpegMetadata(std::vector<std::uint8_t> jpeg,
                                                                 std::string_view step);

}  // namespace app::encoders
