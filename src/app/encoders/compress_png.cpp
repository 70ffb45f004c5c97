#include "app/encoders/compress_png.h"

#include "app/base/fs.h"
#include "app/encoders/execute.h"
#include "app/encoders/no_output.h"
#include "app/image/meta/png_chunks.h"

namespace app::encoders {
namespace {

// The run's error, its output being of no use.
Error Run(const std::string& binDir, std::string_view name, const std::vector<std::string>& args,
          const base::StopToken& stop) {
  auto output = Execute(binDir, name, args, {}, stop);
  return output ? Error() : output.error();
}

}  // namespace

Error CompressPng(const std::string& binDir, const std::string& fullPath,
                  const std::string& outputPath, base::StopToken stop) {
  auto source = base::fs::ReadFile(fullPath);
  if (!source) return source.error();

  Error quantised =
      Run(binDir, "pngquant-mod",
          {PathArg(fullPath), "--output=" + outputPath, "--quality=10-98", "-f"}, stop);
  if (!quantised) {
    quantised = CheckOutputFile("pngquant-mod", outputPath);
  } else if (quantised.Text().find("status 99") != std::string_view::npos) {
    quantised = base::fs::WriteFile(outputPath, *source);
  }
  if (quantised) return quantised;

  // The colour-profile test runs on the source: the quantiser drops ancillary chunks.
  const char* recompressor = image::meta::PNGExistColorProfile(*source) ? "advdef" : "advpng";
  if (Error error = Run(binDir, recompressor, {"-z", "-3", PathArg(outputPath)}, stop)) {
    return error;
  }
  // It rewrites the file in place: it must still be there, with something in it.
  return CheckOutputFile(recompressor, outputPath);
}

}  // namespace app::encoders
