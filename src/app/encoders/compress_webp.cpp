#include "app/encoders/compress_webp.h"

#include "app/image/codec/format.h"

namespace app::encoders {
namespace {

constexpr std::string_view kWebpWarnings[] = {"bytes"};

const Error& UnsupportedForWebp() {
  static const Error error = Error::New("unsupported format for webp compressions");
  return error;
}

}  // namespace

ExecuteResult CompressWebp(const std::string& inputPath, const std::string& outputPath,
                           bool lossless) {
  auto format = image::codec::DetectFileFormat(inputPath);
  if (!format) return {{}, format.error()};

  std::vector<std::string> args;
  std::string encoder;
  if (*format == "gif") {
    encoder = "gif2webp";
    if (!lossless) args.push_back("-lossy");
  } else if (*format == "jpg" || *format == "png") {
    encoder = "cwebp";
    if (lossless) args.push_back("-lossless");
  } else {
    return {{}, UnsupportedForWebp()};
  }
  // "--" ends the options, so any input path is read as a file name.
  args.insert(args.end(), {"-o", outputPath, "--", inputPath});
  ExecuteResult run = Execute(encoder, args);
  run.err = resumeInWarningList(run.err, kWebpWarnings);
  return run;
}

}  // namespace app::encoders
