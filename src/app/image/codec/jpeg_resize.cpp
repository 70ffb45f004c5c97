/*
 * Shrinks a JPEG with epeg::Resize and puts the source's EXIF segment into the new JPEG, since
 * re-encoding from pixels alone drops it.
 */
#include "app/image/codec/jpeg_resize.h"

#include <utility>

#include "app/base/fs.h"
#include "app/base/seekable_reader.h"
#include "app/image/codec/epeg.h"
#include "app/image/meta/jpg_chunks.h"

namespace app::image::codec {

std::expected<std::vector<std::uint8_t>, Error> jpgResizePreserveExif(const std::string& input,
                                                                      const std::string& output,
                                                                      int width, int height) {
  // The reader closes the source on every way out.
  auto opened = base::FileReader::Open(input);
  if (!opened) return std::unexpected(opened.error());

  // The empty output path keeps the JPEG in memory, so nothing reaches `output` before the EXIF is
  // in place. Sides are clamped: 4000x3000 asked of an 800x600 source gives 800x600.
  auto scaled = epeg::Resize(input, "", width, height);
  if (!scaled) return std::unexpected(scaled.error());

  auto source = meta::ParseJPGChunksFromReader(**opened);
  if (!source) return std::unexpected(source.error());

  std::vector<std::uint8_t> result;
  // Without EXIF the scaled bytes pass through unparsed.
  if (const auto exif = source->GetExif()) {
    auto target = meta::ParseJPGChunks(*std::move(scaled));
    if (!target) return std::unexpected(target.error());
    target->SetFirstApp1(*exif->App1());
    auto bytes = target->Bytes();
    if (!bytes) return std::unexpected(bytes.error());
    result = *std::move(bytes);
  } else {
    result = *std::move(scaled);
  }

  // Unlike epeg::Resize, the bytes are returned even when they are also written to a file.
  if (!output.empty()) {
    if (Error err = base::fs::WriteFile(output, result)) return std::unexpected(err);
  }
  return result;
}

}  // namespace app::image::codec
