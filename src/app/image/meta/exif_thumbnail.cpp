/*
 * Chains the EXIF decode and the thumbnail copy; the returned bytes do not depend on the decoded
 * data or the reader.
 */
#include "app/image/meta/exif_thumbnail.h"

#include "app/image/meta/exif.h"

namespace app::image::meta {

std::expected<std::vector<std::uint8_t>, Error> GetThumbnail(base::SeekableReader& r) {
  const auto decoded = exif::Decode(r);
  if (!decoded) return std::unexpected(decoded.error());
  return decoded->JpegThumbnail();
}

}  // namespace app::image::meta
