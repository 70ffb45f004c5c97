/*
 * Extracts the JPEG thumbnail embedded in EXIF data; a decode error or absent EXIF gives empty
 * bytes with the error, and the lookup's own error is passed on.
 */
#include "app/util/img/exif_thumbnail.h"

#include <utility>

#include "exifreader/exif/exif.h"

namespace app::util::img {

ExifThumbnailResult GetThumbnail(SeekableReader& r) {
  exifreader::exif::DecodeResult decoded = exifreader::exif::Decode(r);
  if (decoded.err) return {{}, decoded.err};
  if (!decoded.exif) return {{}, Error::New("exif: no EXIF data")};
  exifreader::exif::BytesResult thumbnail = decoded.exif->JpegThumbnail();
  return {std::move(thumbnail.bytes), thumbnail.err};
}

}  // namespace app::util::img
