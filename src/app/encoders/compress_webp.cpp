/*
 * Picks the encoder by source format, builds its arguments and accepts the result only when both
 * the run and the output file pass their checks.
 */
#include "app/encoders/compress_webp.h"

#include <utility>
#include <vector>

#include "app/encoders/execute.h"
#include "app/encoders/no_output.h"

namespace app::encoders {
namespace {

constexpr std::string_view kWebpWarnings[] = {"bytes"};

const Error& UnsupportedForWebp() {
  static const Error error = Error::New("unsupported format for webp compressions");
  return error;
}

}  // namespace

Error CompressWebp(const std::string& binDir, const std::string& format,
                   const std::string& inputPath, const std::string& outputPath, bool lossless,
                   base::StopToken stop) {
  std::vector<std::string> args;
  std::string encoder;
  if (format == "gif") {
    encoder = "gif2webp";
    // The two encoders have opposite defaults: gif2webp is lossless unless told otherwise, cwebp
    // lossy. Each branch therefore adds a flag only for the mode that is not its default.
    if (!lossless) args.push_back("-lossy");
  } else if (format == "jpg" || format == "png") {
    encoder = "cwebp";
    if (lossless) args.push_back("-lossless");
  } else {
    return UnsupportedForWebp();
  }
  // "--" ends the options, so any input path is read as a file name.
  args.insert(args.end(), {"-o", outputPath, "--", inputPath});
  auto output = Execute(binDir, encoder, args, kWebpWarnings, std::move(stop));
  if (!output) return output.error();
  // The image goes to the file named by -o, so the captured output is dropped.
  return CheckOutputFile(encoder, outputPath);
}

}  // namespace app::encoders
