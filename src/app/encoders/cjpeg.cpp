#include "app/encoders/cjpeg.h"

#include <fmt/format.h>

#include <cstdio>

#include "app/base/fs.h"
#include "app/encoders/encoder_args.h"
#include "app/image/meta/jpg_chunks.h"
#include "app/base/console.h"

namespace app::encoders {

namespace fs = base::fs;
using image::meta::BytesResult;
using image::meta::ParseJPGChunks;
using image::meta::ParseResult;
namespace {

constexpr std::string_view kJpegWarnings[] = {"Corrupt JPEG data"};

}  // namespace

ExecuteResult DoCjpeg(const std::string& fullPath, int quality) {
  ExecuteResult run =
      Execute("cjpeg-mod", {"-optimize", "-quant-baseline", "-quality", fmt::format("{}", quality),
                            "-sample", "1x1", "-quant-table", "3", PathArg(fullPath)});
  run.err = resumeInWarningList(run.err, kJpegWarnings);
  if (run.err) return run;

  // The parser keeps what it parses; on a parse error the encoder's own bytes go back.
  ParseResult parsed = ParseJPGChunks(run.output);
  if (parsed.err) return {std::move(run.output), parsed.err};
  run.output.clear();
  run.output.shrink_to_fit();

  parsed.chunks.StripXMP();
  if (Error error = parsed.chunks.StripThumbnail()) {
    app::base::PrintStdout(fmt::format("warning: DoCjpeg StripThumbnail err: {}\n", error.Text()));
  }
  BytesResult bytes = parsed.chunks.Bytes();
  return {std::move(bytes.bytes), bytes.err};
}

ExecuteResult Cjpeg(const std::string& fullPath, const std::string& outputPath) {
  ExecuteResult result = DoCjpeg(fullPath, kDefaultJpegQuality);
  if (result.err) {
    app::base::PrintStdout(fmt::format("DoCjpeg {} err: {}\n", outputPath, result.err.Text()));
    return result;
  }
  if (Error error = fs::WriteFile(outputPath, result.output)) {
    app::base::PrintStdout(fmt::format("WriteFile {} err: {}\n", outputPath, error.Text()));
    result.err = error;
  }
  return result;
}

}  // namespace app::encoders
