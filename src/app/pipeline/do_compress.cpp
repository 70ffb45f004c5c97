#include "app/pipeline/do_compress.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>

#include "app/base/file_meta.h"
#include "app/base/fs.h"
#include "app/base/logger.h"
#include "app/base/path.h"
#include "app/base/settings.h"
#include "app/encoders/child_process.h"
#include "app/encoders/cjpeg.h"
#include "app/encoders/compress_png.h"
#include "app/encoders/compress_webp.h"
#include "app/encoders/gifsicle.h"
#include "app/encoders/no_output.h"
#include "app/image/codec/resample.h"
#include "app/pipeline/errors.h"
#include "app/pipeline/journal.h"
#include "app/pipeline/target_size.h"
#include "app/pipeline/working_names.h"

namespace app::pipeline {
namespace {

namespace fs = base::fs;
namespace path = base::path;

// Share of the requested size that a target-size search aims at, and the tolerance around that
// target: 0.05 / 0.95 in double precision, so the top of the band stays at the requested size.
constexpr double kTargetShare = 0.95;
constexpr double kTargetTolerance = 0.05 / 0.95;
// The quality range of a JPEG search at a fixed pixel size.
constexpr int kMinJpegQuality = 20;
constexpr int kMaxJpegQuality = 100;

Error TargetSizeCompress(const std::string& binDir, const std::string& format,
                         const std::string& input, const std::string& output,
                         const CompressOptions& options, const base::StopToken& stop) {
  // Clamped below 2^63 so that no request can overflow the conversion.
  const auto target = static_cast<std::int64_t>(
      std::min(static_cast<double>(options.targetsize()) * kTargetShare, 9.0e18));
  CompressOption option{.targetWidth = static_cast<std::int64_t>(options.targetwidth()),
                        .targetHeight = static_cast<std::int64_t>(options.targetheight())};
  if (format == "gif") {
    CompressGifTargetSize strategy(binDir, stop);
    return CompressTargetSize(input, output, target, kTargetTolerance, option, strategy);
  }
  if (format == "jpg") {
    option.initQuality = encoders::kDefaultJpegQuality;
    option.minQuality = kMinJpegQuality;
    option.maxQuality = kMaxJpegQuality;
    CompressJPEGTargetSize strategy(binDir, stop);
    return CompressTargetSize(input, output, target, kTargetTolerance, option, strategy);
  }
  if (format == "png") {
    CompressPNGTargetSize strategy(binDir, stop);
    return CompressTargetSize(input, output, target, kTargetTolerance, option, strategy);
  }
  return errorFormatNotSupported;
}

Error PlainCompress(const std::string& binDir, const std::string& format,
                    const std::string& toFormat, const std::string& input,
                    const std::string& output, const base::StopToken& stop) {
  if (toFormat == "webp_lossless") {
    return encoders::CompressWebp(binDir, format, input, output, true, stop);
  }
  if (toFormat == "webp_lossy") {
    return encoders::CompressWebp(binDir, format, input, output, false, stop);
  }
  if (!toFormat.empty()) return errorFormatNotSupported;
  if (format == "gif") return encoders::Gifsicle(binDir, input, output, stop);
  if (format == "jpg") return encoders::Cjpeg(binDir, input, output, stop);
  if (format == "png") return encoders::CompressPng(binDir, input, output, stop);
  return errorFormatNotSupported;
}

// Puts a finished result in place. The rename replaces whatever stood at `outputPath` in one
// step, so a crash leaves either the old file or the complete result there. A result that lands
// beside its source (in place, or converted in place) stands in for it: it gets the source's
// extended attributes and permission bits (a private photo stays private). Every result keeps the
// source's dates, so a folder sorted by date keeps its order.
Error PlaceResult(const std::string& source, const std::string& workingOutput,
                  const std::string& outputPath) {
  if (path::Dir(outputPath) == path::Dir(source)) {
    // The attributes first: a user attribute needs write access to be set.
    if (Error error = base::CopyExtendedAttributes(source, workingOutput)) return error;
    if (auto mode = fs::PermissionBits(source);
        mode && ::chmod(workingOutput.c_str(), *mode) != 0) {
      return fs::ErrnoError("chmod", workingOutput, errno);
    }
  }
  auto times = base::ReadTimes(source);
  if (!times) return times.error();
  if (Error error = base::SetTimes(workingOutput, *times)) return error;
  if (Error error = fs::SyncFile(workingOutput)) return error;
  return fs::Rename(workingOutput, outputPath);
}

// Makes the working input: a second name of the source beside it, or, where the source's folder
// takes no new name (read-only) and the result goes to another folder, in the output's folder.
Error MakeWorkingInput(const std::string& source, WorkingNames& names) {
  Error error = fs::LinkOrCopy(source, names.input);
  if (!error || path::Dir(names.output) == path::Dir(names.input)) return error;
  const std::string elsewhere = path::Join({path::Dir(names.output), names.filename});
  if (fs::LinkOrCopy(source, elsewhere)) return error;
  names.input = elsewhere;
  return {};
}

}  // namespace

Error CheckTargetSize(const CompressOptions& options) {
  return image::codec::CheckResizeTarget(options.targetwidth(), options.targetheight());
}

Error doCompress(const std::string& binDir, const std::string& format, const std::string& toFormat,
                 const std::string& inputPath, const std::string& outputPath,
                 const CompressOptions& options, base::StopToken stop) {
  if (Error error = CheckTargetSize(options)) return error;
  if (stop.stop_requested()) return encoders::errorCancelled;
  // Encoders run in the executables folder, so they get absolute working names.
  const std::string source = fs::AbsolutePath(inputPath);
  const std::string output = fs::AbsolutePath(outputPath);
  WorkingNames names = MakeWorkingNames(source, output);
  // Every working file of the run starts with its UUID; the journal knows them before they exist.
  const JournalEntry entry{.prefix = names.uuid,
                           .source = source,
                           .input = names.filename,
                           .folders = {path::Dir(source), path::Dir(output)}};
  const auto journal = Remember(base::CacheDir, entry);
  if (!journal) return journal.error();
  if (Error error = MakeWorkingInput(source, names)) {
    Forget(*journal);
    base::log::Error(fmt::format("rename error {}", error.Text()));
    return errorRenameFilename;
  }
  base::log::Info(fmt::format("doCompress option: {}", options.ShortDebugString()));

  Error result = options.targetsize() > 0
                     ? TargetSizeCompress(binDir, format, names.input, names.output, options, stop)
                     : PlainCompress(binDir, format, toFormat, names.input, names.output, stop);
  // An encoder that wrote nothing is named with the user's image, never with a working name.
  result = encoders::NameImage(result, path::Base(source));
  // A caller gone while the last step ran finds its output path as it was.
  if (!result && stop.stop_requested()) result = encoders::errorCancelled;
  // A result that cannot take its place fails the run; the error names the output path.
  if (!result) result = PlaceResult(source, names.output, output);

  fs::Remove(names.input);  // only the second name: the source stays at inputPath throughout
  if (result) {
    fs::Remove(names.output);
    // A killed or failed encoder may have left files of its own beside its output, named after it.
    RemoveWorkingFiles(entry);
  }
  Forget(*journal);
  return result;
}

}  // namespace app::pipeline
