#include "app/encoders/compress_png.h"

#include "app/base/fs.h"
#include "app/encoders/encoder_args.h"
#include "app/image/meta/png_chunks.h"

namespace app::encoders {

namespace fs = base::fs;
namespace {

ExecuteResult Pngquant(const std::string& fullPath, const std::string& outputPath) {
  return Execute("pngquant-mod",
                 {PathArg(fullPath), "--output=" + outputPath, "--quality=10-98", "-f"});
}

ExecuteResult Advdef(const std::string& outputPath) {
  return Execute("advdef", {"-z", "-3", PathArg(outputPath)});
}

ExecuteResult Advpng(const std::string& outputPath) {
  return Execute("advpng", {"-z", "-3", PathArg(outputPath)});
}

}  // namespace

ExecuteResult CompressPng(const std::string& fullPath, const std::string& outputPath) {
  auto source = fs::ReadFile(fullPath);
  if (!source) return {{}, source.error()};

  ExecuteResult quantised = Pngquant(fullPath, outputPath);
  if (quantised.err && quantised.err.Text().find("status 99") != std::string_view::npos) {
    quantised.err = fs::WriteFile(outputPath, *source);
  }
  if (quantised.err) return quantised;

  // The colour-profile test runs on the source: the quantiser drops ancillary chunks.
  return image::meta::PNGExistColorProfile(*source) ? Advdef(outputPath) : Advpng(outputPath);
}

}  // namespace app::encoders
