/*
 * Compresses one image on the calling thread: detects its format, compresses it into the output
 * folder, then measures the file written there. The first step that fails sets err and ends the
 * call, and fields filled by earlier steps stay set.
 */
#include "app/task/compress_sync.h"

#include "app/task/do_compress.h"
#include "app/task/errors.h"
#include "app/util/fs.h"
#include "app/util/img/detect.h"
#include "app/util/path.h"

namespace app::task {

CompressSyncResult CompressSync(const std::string& path, const CompressOptions& options) {
  CompressSyncResult result;
  auto format = app::util::img::DetectFileFormat(path);
  if (!format) {
    result.err = format.error();
    return result;
  }
  result.format = *format;
  if (result.format != "jpg" && result.format != "png" && result.format != "gif") {
    result.err = errorFormatNotSupported;
    return result;
  }
  // The source's file name is kept, so /a/x.png with output folder /b gives /b/x.png.
  result.outputPath = app::util::path::Join({options.output_dir(), app::util::path::Base(path)});
  // A synchronous compression never converts: the requested format is not read.
  if (Error error = doCompress(result.format, "", path, result.outputPath, options)) {
    result.err = error;
    return result;
  }
  auto size = app::util::fs::FileSize(result.outputPath);
  if (!size) {
    result.err = size.error();
    return result;
  }
  result.size = *size;
  return result;
}

}  // namespace app::task
