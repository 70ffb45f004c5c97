#include "app/pipeline/compress_sync.h"

#include "app/base/fs.h"
#include "app/base/path.h"
#include "app/encoders/core_share.h"
#include "app/image/codec/format.h"
#include "app/pipeline/do_compress.h"
#include "app/pipeline/errors.h"

namespace app::pipeline {

std::expected<CompressSyncResult, Error> CompressSync(const std::string& binDir,
                                                      const std::string& path,
                                                      const CompressOptions& options,
                                                      base::StopToken stop) {
  // Shares the cores with the other compressions for as long as it runs.
  const encoders::CoreShare::Demand demand = encoders::EncoderCores().Expect();
  auto format = image::codec::DetectFileFormat(path);
  if (!format) return std::unexpected(format.error());
  if (*format != "jpg" && *format != "png" && *format != "gif") {
    return std::unexpected(errorFormatNotSupported);
  }
  CompressSyncResult result;
  result.format = *format;
  result.outputPath = base::path::Join({options.output_dir(), base::path::Base(path)});
  // A synchronous compression never converts: the requested format is not read.
  if (Error error = doCompress(binDir, result.format, "", path, result.outputPath, options,
                               std::move(stop))) {
    return std::unexpected(error);
  }
  auto size = base::fs::FileSize(result.outputPath);
  if (!size) return std::unexpected(size.error());
  result.size = *size;
  return result;
}

}  // namespace app::pipeline
