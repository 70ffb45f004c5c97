#include "app/pipeline/compress_sync.h"

#include "app/pipeline/do_compress.h"
#include "app/pipeline/errors.h"
#include "app/base/fs.h"
#include "app/image/codec/format.h"
#include "app/base/path.h"

namespace app::pipeline {

CompressSyncResult CompressSync(const std::string& path, const CompressOptions& options) {
  CompressSyncResult result;
  auto format = image::codec::DetectFileFormat(path);
  if (!format) {
    result.err = format.error();
    return result;
  }
  result.format = *format;
  if (result.format != "jpg" && result.format != "png" && result.format != "gif") {
    result.err = errorFormatNotSupported;
    return result;
  }
  result.outputPath = app::base::path::Join({options.output_dir(), app::base::path::Base(path)});
  // A synchronous compression never converts: the requested format is not read.
  if (Error error = doCompress(result.format, "", path, result.outputPath, options)) {
    result.err = error;
    return result;
  }
  auto size = app::base::fs::FileSize(result.outputPath);
  if (!size) {
    result.err = size.error();
    return result;
  }
  result.size = *size;
  return result;
}

}  // namespace app::pipeline
