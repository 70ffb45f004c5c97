// Compress of a managed image: the record's bookkeeping around one pipeline run.
#include <optional>

#include "app/base/console.h"
#include "app/base/fs.h"
#include "app/base/logger.h"
#include "app/image/codec/format.h"
#include "app/pipeline/do_compress.h"
#include "app/pipeline/errors.h"
#include "app/task/task_image.h"

namespace app::task {

using pipeline::doCompress;
using pipeline::errorAlreadyCompressed;
using pipeline::ErrorCompressLarger;
using pipeline::errorFormatNotSupported;

namespace fs = base::fs;

Error TaskImage::Compress(const std::string& binDir) {
  std::lock_guard lock(mutex_);
  Error result = compressLocked(binDir);
  discardIfAsked();
  return result;
}

Error TaskImage::compressLocked(const std::string& binDir) {
  if (IsCompressed) return errorAlreadyCompressed;
  // The run keeps the options it starts with, whatever a later request stores meanwhile.
  std::shared_ptr<const CompressOptions> opts = options();

  auto format = image::codec::DetectFileFormat(OriginalImagePath());
  if (!format) return format.error();
  if (*format != "jpg" && *format != "png" && *format != "gif") return errorFormatNotSupported;

  // A size no resize may produce is refused before the backup copies anything.
  if (Error error = pipeline::CheckTargetSize(*opts)) return error;

  // From the backup on, an in-place run may replace `Path` at any moment: until it ends, a reader
  // without the record's lock (a thumbnail) takes the untouched image from the backup.
  struct InPlaceRun {
    TaskImage& image;
    ~InPlaceRun() { image.setInPlaceRun(false); }
  };
  std::optional<InPlaceRun> inPlaceRun;
  if (isReplacing(*opts)) {
    // Without a copy of the untouched image neither a failed run nor a larger result could put
    // it back, so a failed backup ends the run before anything touches the image.
    if (Error error = backup()) return error;
    setInPlaceRun(true);
    inPlaceRun.emplace(*this);
  }

  std::string output = OutputPath(*opts);
  if (Error error = doCompress(binDir, *format, opts->format(), Path, output, *opts)) {
    return error;
  }
  base::PrintStdout("ti.OutputPath()) " + output + "\n");

  Error error;
  auto size = fs::FileSize(output);
  if (!size) {
    error = size.error();
  } else {
    CompressedSize = *size;
    if (*size >= OriginalSize) error = ErrorCompressLarger;
  }
  if (error) {
    // In place the image (or the larger result standing at its path) gets its backup back; in
    // another folder there is no backup and the larger result stays there.
    unbackup(*opts);
    return error;
  }

  {
    std::lock_guard fields(fieldsMutex_);
    resultOption_ = opts;
    IsCompressed = true;
  }
  // Converted in place: the source now lives on only in the backup, which is on the device.
  if (isReplacingWithDifferentFormat(*opts)) fs::Remove(Path);
  return {};
}

}  // namespace app::task
