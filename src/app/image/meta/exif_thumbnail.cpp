#include "app/image/meta/exif_thumbnail.h"

#include <utility>

#include "app/image/meta/exif.h"

namespace app::image::meta {

using base::SeekableReader;

ExifThumbnailResult GetThumbnail(SeekableReader& r) {
  app::image::meta::exif::DecodeResult decoded = app::image::meta::exif::Decode(r);
  if (decoded.err) return {{}, decoded.err};
  if (!decoded.exif) return {{}, Error::New("exif: no EXIF data")};
  app::image::meta::exif::BytesResult thumbnail = decoded.exif->JpegThumbnail();
  return {std::move(thumbnail.bytes), thumbnail.err};
}

}  // namespace app::image::meta
