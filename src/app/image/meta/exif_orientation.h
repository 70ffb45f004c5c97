// The orientation a JPEG asks its viewers to show it in (the EXIF Orientation field, 1 to 8:
// 1 upright, 3 turned half round, 6 and 8 turned a quarter, 2, 4, 5 and 7 mirrored as well).
// Stateless; the reader belongs to the caller for the duration of the call.
#pragma once

#include "app/base/seekable_reader.h"

namespace app::image::meta {

// The Orientation of the EXIF block of the JPEG stream in `r`: 1 when there is no EXIF block, no
// Orientation field, or one that does not decode or holds a value outside 1 to 8.
int ExifOrientation(base::SeekableReader& r);

}  // namespace app::image::meta
