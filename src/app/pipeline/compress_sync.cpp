#include "app/pipeline/compress_sync.h"

#include "app/base/fs.h"
#include "app/base/path.h"
#include "app/encoders/core_share.h"
#include "app/pipeline/admit.h"
#include "app/pipeline/do_compress.h"

namespace app::pipeline {

std::expected<CompressSyncResult, Error> CompressSync(const std::string& binDir,
                                                      const std::string& path,
                                                      const Choices& choices,
                                                      base::StopToken stop) {
  // Shares the cores with the other compressions for as long as it runs.
  const encoders::CoreShare::Demand demand = encoders::EncoderCores().Expect();
  // A synchronous compression never converts: the requested format is not read.
  Choices sameFormat = choices;
  sameFormat.format = OutputFormat::kSource;
  auto format = Admit(path, sameFormat);
  if (!format) return std::unexpected(format.error());
  CompressSyncResult result;
  result.format = image::codec::FormatName(*format);
  result.outputPath = base::path::Join({choices.outputDir, base::path::Base(path)});
  if (Error error =
          doCompress(binDir, *format, path, result.outputPath, sameFormat, std::move(stop))) {
    return std::unexpected(error);
  }
  auto size = base::fs::FileSize(result.outputPath);
  if (!size) return std::unexpected(size.error());
  result.size = *size;
  return result;
}

}  // namespace app::pipeline
