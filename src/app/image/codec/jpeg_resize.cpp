#include "app/image/codec/jpeg_resize.h"

#include <utility>

#include "app/image/codec/epeg.h"
#include "app/base/fs.h"
#include "app/base/seekable_reader.h"

namespace app::image::codec {

using app::image::meta::BytesResult;

BytesResult jpgResizePreserveExif(const std::string& input, const std::string& output, int width,
                                  int height) {
    // The reader closes the source on every way out.
  auto opened = base::FileReader::Open(input);
  if (opened.err) return {{}, opened.err};

  auto scaled = app::image::codec::epeg::Resize(input, "", width, height);
  if (scaled.err) return {{}, scaled.err};

  auto source = image::meta::ParseJPGChunksFromReader(*opened.reader);
  if (source.err) return {std::move(scaled.bytes), source.err};

  std::vector<std::uint8_t> result;
  if (const auto exif = source.chunks.GetExif()) {
    auto target = image::meta::ParseJPGChunks(std::move(scaled.bytes));
    if (target.err) return {{}, target.err};
    target.chunks.SetFirstApp1(*exif->App1());
    auto bytes = target.chunks.Bytes();
    if (bytes.err) return {{}, bytes.err};
    result = std::move(bytes.bytes);
  } else {
    result = std::move(scaled.bytes);
  }

  if (!output.empty()) {
    if (auto err = app::base::fs::WriteFile(output, result)) return {std::move(result), err};
  }
  return {std::move(result), {}};
}

}  // namespace app::image::codec
