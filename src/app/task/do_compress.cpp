#include "app/task/do_compress.h"

#include <fmt/format.h>

#include "app/logger.h"
#include "app/task/errors.h"
#include "app/task/working_names.h"
#include "app/util/fs.h"
#include "app/util/img/cjpeg.h"
#include "app/util/img/compress_png.h"
#include "app/util/img/compress_webp.h"
#include "app/util/img/gifsicle.h"

namespace app::task {
namespace {

namespace fs = app::util::fs;
namespace img = app::util::img;

// Share of the requested size that a target-size search aims at.
constexpr double kTargetShare = 0.95;

Error TargetSizeCompress(const std::string&, const std::string&, const std::string&,
                         const CompressOptions& options) {
  auto target = static_cast<std::uint64_t>(static_cast<double>(options.targetsize()) * kTargetShare);
  if (target == 0) return errorTargetSizeRequired;
  static const Error unavailable =
      Error::New("compression to a target size is not available yet");
  return unavailable;
}

Error PlainCompress(const std::string& format, const std::string& toFormat,
                    const std::string& input, const std::string& output) {
  if (toFormat == "webp_lossless") return img::CompressWebp(input, output, true).err;
  if (toFormat == "webp_lossy") return img::CompressWebp(input, output, false).err;
  if (!toFormat.empty()) return errorFormatNotSupported;
  if (format == "gif") return img::Gifsicle(input, output).err;
  if (format == "jpg") return img::Cjpeg(input, output).err;
  if (format == "png") return img::CompressPng(input, output).err;
  return errorFormatNotSupported;
}

// Puts a finished result in place. The rename replaces whatever stood at `outputPath` in one
// step, so a crash leaves either the old file or the complete result there.
void PlaceResult(const std::string& workingOutput, const std::string& outputPath) {
  fs::SyncFile(workingOutput);
  if (Error error = fs::Rename(workingOutput, outputPath)) {
    log::Warn(fmt::format("result not placed: {}", error.Text()));
    fs::Remove(workingOutput);
  }
}

}  // namespace

Error doCompress(const std::string& format, const std::string& toFormat,
                 const std::string& inputPath, const std::string& outputPath,
                 const CompressOptions& options) {
  // Encoders run in the executables folder, so they get absolute working names.
  WorkingNames names = MakeWorkingNames(fs::AbsolutePath(inputPath), fs::AbsolutePath(outputPath));
  if (Error error = fs::LinkOrCopy(inputPath, names.input)) {
    log::Error(fmt::format("rename error {}", error.Text()));
    return errorRenameFilename;
  }
  log::Info(fmt::format("doCompress option: {}", options.ShortDebugString()));

  Error result = options.targetsize() > 0
                     ? TargetSizeCompress(format, names.input, names.output, options)
                     : PlainCompress(format, toFormat, names.input, names.output);

  fs::Remove(names.input);  // only the second name: the source stays at inputPath throughout
  if (result) {
    fs::Remove(names.output);
  } else {
    PlaceResult(names.output, outputPath);
  }
  return result;
}

}  // namespace app::task
