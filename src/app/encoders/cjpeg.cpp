/*
 * Runs the encoder on a file, takes the new JPEG from its standard output and trims the segments
 * in memory. Cjpeg wraps DoCjpeg and is the one that writes a file, so a failed encode or parse
 * leaves the output path untouched. Both print diagnostics to standard output and still hand the
 * error back to the caller.
 */
#include "app/encoders/cjpeg.h"

#include <fmt/format.h>

#include <utility>

#include "app/base/console.h"
#include "app/base/fs.h"
#include "app/encoders/execute.h"
#include "app/encoders/no_output.h"
#include "app/image/meta/jpg_chunks.h"

namespace app::encoders {
namespace {

constexpr std::string_view kJpegWarnings[] = {"Corrupt JPEG data"};

}  // namespace

std::expected<std::vector<std::uint8_t>, Error> DoCjpeg(const std::string& binDir,
                                                        const std::string& fullPath, int quality,
                                                        base::StopToken stop) {
  // 1x1 sampling keeps the chroma at full resolution.
  auto output = Execute(binDir, "cjpeg-mod",
                        {"-optimize", "-quant-baseline", "-quality", fmt::format("{}", quality),
                         "-sample", "1x1", "-quant-table", "3", PathArg(fullPath)},
                        kJpegWarnings, std::move(stop));
  if (!output) return output;
  // A run can succeed and still write nothing; caught here, that is reported as the encoder's
  // failure and the parser never sees an empty buffer.
  if (output->empty()) return std::unexpected(errorNoOutput("cjpeg-mod"));

  // The segment notices go to standard output, as every diagnostic line of a compression does.
  auto parsed = image::meta::ParseJPGChunks(*std::move(output), base::PrintStdout);
  if (!parsed) return std::unexpected(parsed.error());
  parsed->StripXMP();
  if (Error error = parsed->StripThumbnail(base::PrintStdout)) {
    base::PrintStdout(fmt::format("warning: DoCjpeg StripThumbnail err: {}\n", error.Text()));
  }
  return parsed->Bytes();
}

Error Cjpeg(const std::string& binDir, const std::string& fullPath, const std::string& outputPath,
            base::StopToken stop) {
  auto jpeg = DoCjpeg(binDir, fullPath, kDefaultJpegQuality, std::move(stop));
  if (!jpeg) {
    base::PrintStdout(fmt::format("DoCjpeg {} err: {}\n", outputPath, jpeg.error().Text()));
    return jpeg.error();
  }
  if (Error error = base::fs::WriteFile(outputPath, *jpeg)) {
    base::PrintStdout(fmt::format("WriteFile {} err: {}\n", outputPath, error.Text()));
    return error;
  }
  return {};
}

}  // namespace app::encoders
