/*
 * Looks up one field after a full EXIF decode, so a broken GPS directory gives 1 even if IFD0 says
 * 6.
 */
#include "app/image/meta/exif_orientation.h"

#include "app/image/meta/exif.h"

namespace app::image::meta {

int ExifOrientation(base::SeekableReader& r) {
  const auto decoded = exif::Decode(r);
  if (!decoded) return 1;
  const auto tag = decoded->Get("Orientation");
  if (!tag) return 1;
  const auto value = tag->Int(0);
  if (!value || *value < 1 || *value > 8) return 1;
  return static_cast<int>(*value);
}

}  // namespace app::image::meta
