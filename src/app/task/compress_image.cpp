// Compress of a managed image: the record's bookkeeping around one pipeline run.
#include <fmt/format.h>

#include <optional>

#include "app/base/console.h"
#include "app/base/file_meta.h"
#include "app/base/fs.h"
#include "app/base/logger.h"
#include "app/history/store.h"
#include "app/pipeline/admit.h"
#include "app/pipeline/do_compress.h"
#include "app/pipeline/errors.h"
#include "app/task/task_image.h"

namespace app::task {

using pipeline::doCompress;
using pipeline::errorAlreadyCompressed;
using pipeline::ErrorCompressLarger;

namespace fs = base::fs;

Error TaskImage::Compress(const std::string& binDir, history::Store* history) {
  base::MutexLock lock(mutex_);
  Error result = compressLocked(binDir, history);
  discardIfAsked();
  return result;
}

Error TaskImage::compressLocked(const std::string& binDir, history::Store* history) {
  if (IsCompressed) return errorAlreadyCompressed;
  // The run keeps the options it starts with, whatever a later request stores meanwhile.
  std::shared_ptr<const pipeline::Choices> opts = options();
  // The image's dates before anything reads it: a read may move its access time. (Where they
  // cannot be read, the detection below says why.)
  std::optional<base::FileTimes> times;
  if (auto found = base::ReadTimes(Path)) times = *found;

  // A source in no format the pipeline writes, or a size no resize may produce, is refused
  // before the backup copies anything.
  auto format = pipeline::Admit(OriginalImagePath(), *opts);
  if (!format) return format.error();

  std::string output = OutputPath(*opts);
  // In place, the image's history records the replacement before the image is touched and is
  // settled from what stands at the output afterwards, whatever happens in between.
  std::optional<history::PathClaims::Claim> claim;
  std::optional<history::Step> step;
  auto settle = [&] {
    if (!step) return;
    if (Error error = history->Settle(*step)) {
      // The entry stays pending; the next start settles it from the files.
      base::log::Warn(fmt::format("history of {}: {}", Path, error.Text()));
    }
  };
  // From the backup on, an in-place run may replace `Path` at any moment: until it ends, a reader
  // without the record's lock (a thumbnail) takes the untouched image from the backup.
  struct InPlaceRun {
    TaskImage& image;
    ~InPlaceRun() { image.setInPlaceRun(false); }
  };
  std::optional<InPlaceRun> inPlaceRun;
  if (isReplacing(*opts)) {
    if (history != nullptr) claim.emplace(history->Claims().Take(Path));
    // Without a copy of the untouched image neither a failed run nor a larger result could put
    // it back, so a failed backup ends the run before anything touches the image.
    auto backedUp = backupWith(times);
    if (!backedUp) return backedUp.error();
    setInPlaceRun(true);
    inPlaceRun.emplace(*this);
    if (history != nullptr) {
      // Nor may the image be replaced while no later run could find its original.
      auto begun = history->BeginReplace(Path, output, BackupPath(), *backedUp);
      if (!begun) return begun.error();
      step = *begun;
    }
  }

  if (Error error = doCompress(binDir, *format, Path, output, *opts)) {
    settle();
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
    settle();
    return error;
  }

  {
    base::MutexLock fields(fieldsMutex_);
    resultOption_ = opts;
    IsCompressed = true;
  }
  // Converted in place: the source now lives on only in the backup, which is on the device.
  if (isReplacingWithDifferentFormat(*opts)) fs::Remove(Path);
  // The result took the image's dates when it was placed; the access time the encoders' reads
  // may have moved is set back to the one from before the run.
  if (times) {
    if (Error failed = base::SetTimes(output, *times)) {
      base::log::Warn(fmt::format("compress {}: {}", Path, failed.Text()));
    }
  }
  settle();
  return {};
}

}  // namespace app::task
