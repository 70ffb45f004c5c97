/*
 * Scales a JPEG and carries the source's EXIF over to the result. When the source has EXIF, the
 * scaled bytes are parsed into chunks, given the source's APP1 and serialised again; otherwise
 * they pass through unchanged. The bytes are returned, and also written to a file when output is
 * not empty.
 */
#include "app/task/jpg_resize.h"

#include <utility>

#include "app/util/epeg/epeg.h"
#include "app/util/fs.h"
#include "app/util/img/seekable_reader.h"

namespace app::task {

using app::util::img::BytesResult;

BytesResult jpgResizePreserveExif(const std::string& input, const std::string& output, int width,
                                  int height) {
  namespace img = app::util::img;
  // The reader closes the source on every way out.
  auto opened = img::FileReader::Open(input);
  if (opened.err) return {{}, opened.err};

  auto scaled = app::util::epeg::Resize(input, "", width, height);
  if (scaled.err) return {{}, scaled.err};

  auto source = img::ParseJPGChunksFromReader(*opened.reader);
  // The scaled bytes go back together with this error, so bytes in the result do not by themselves
  // mean success.
  if (source.err) return {std::move(scaled.bytes), source.err};

  std::vector<std::uint8_t> result;
  if (const auto exif = source.chunks.GetExif()) {
    auto target = img::ParseJPGChunks(std::move(scaled.bytes));
    if (target.err) return {{}, target.err};
    target.chunks.SetFirstApp1(*exif->App1());
    auto bytes = target.chunks.Bytes();
    if (bytes.err) return {{}, bytes.err};
    result = std::move(bytes.bytes);
  } else {
    result = std::move(scaled.bytes);
  }

  if (!output.empty()) {
    // A failed write likewise returns the finished bytes beside the error.
    if (auto err = app::util::fs::WriteFile(output, result)) return {std::move(result), err};
  }
  return {std::move(result), {}};
}

}  // namespace app::task
