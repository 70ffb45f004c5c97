// The thumbnail of a managed image: made from the untouched image on the first request, on the
// thumbnail pool and without the record's lock, written once to CacheDir/thumbnail under the
// record's backup name, and served from there afterwards.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <span>
#include <string>

#include "app/base/copy_file.h"
#include "app/base/fs.h"
#include "app/base/path.h"
#include "app/base/settings.h"
#include "app/image/thumbnail/thumbnail.h"
#include "app/task/task_image.h"

namespace app::task {
namespace {

namespace fs = base::fs;

// How often a thumbnail's source is opened again when it moved while it was being opened. Each
// move is a step of a compression or restore (a backup made, an image put back), so a few are
// plenty.
constexpr int kOpenAttempts = 4;

const Error errorSourceMoved = Error::New("the image moved while its thumbnail was made");

std::string ThumbnailFolder() { return base::path::Join({base::CacheDir, "thumbnail"}); }

// Writes `bytes` to `target` through a temporary name in the same folder and one rename, so the
// final name only ever holds a complete file. Permission bits 0666 less the umask.
Error WriteAtomically(const std::string& target, std::span<const std::uint8_t> bytes) {
  static std::atomic<unsigned> counter{0};
  const std::string temp =
      target + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  Error error = fs::WriteFile(temp, bytes);
  if (!error) error = fs::SyncFile(temp);
  if (!error) error = fs::Rename(temp, target);
  if (error) fs::Remove(temp);
  return error;
}

std::shared_future<ThumbnailMaker::Result> Answered(ThumbnailMaker::Result result) {
  std::promise<ThumbnailMaker::Result> promise;
  promise.set_value(std::move(result));
  return promise.get_future().share();
}

bool Finished(const std::shared_future<ThumbnailMaker::Result>& job) {
  return job.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

}  // namespace

const Error errorImageRemoved = Error::New("image removed");

std::expected<std::string, Error> TaskImage::ThumbnailImagePath() {
  return ThumbnailImagePath(Thumbnails());
}

std::expected<std::string, Error> TaskImage::ThumbnailImagePath(ThumbnailMaker& maker) {
  if (std::string made = ThumbnailPath(); !made.empty()) return made;
  return StartThumbnail(maker).get();
}

std::shared_future<ThumbnailMaker::Result> TaskImage::StartThumbnail(ThumbnailMaker& maker) {
  base::MutexLock lock(fieldsMutex_);
  if (!thumbnailPath_.empty()) return Answered(thumbnailPath_);
  // A job under way is joined; a finished one left no path (it failed, or its file was
  // discarded), so the thumbnail is made again.
  if (thumbnailJob_.valid() && !Finished(thumbnailJob_)) return thumbnailJob_;
  std::shared_ptr<TaskImage> self = shared_from_this();
  thumbnailJob_ = maker.Make({
      .open = [self] { return self->openUntouched(); },
      .store = [self](std::span<const std::uint8_t> png) { return self->storeThumbnail(png); },
  });
  return thumbnailJob_;
}

std::string TaskImage::untouchedSource() const {
  base::MutexLock lock(fieldsMutex_);
  if ((IsCompressed || inPlaceRun_) && !backupPath_.empty()) return backupPath_;
  return Path;
}

std::expected<image::thumbnail::ThumbnailSource, Error> TaskImage::openUntouched() const {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    if (discard_) return std::unexpected(errorImageRemoved);
    const std::string path = untouchedSource();
    auto source = image::thumbnail::OpenThumbnailSource(path);
    // Still where it was once the file is open: what is open is the untouched image, whatever
    // happens to that name from now on. Otherwise a compression or restore moved it meanwhile
    // (the name may now hold a compressed result, or nothing): it is opened where it is now.
    if (untouchedSource() == path) return source;
  }
  return std::unexpected(errorSourceMoved);
}

ThumbnailMaker::Result TaskImage::storeThumbnail(std::span<const std::uint8_t> png) {
  if (discard_) return std::unexpected(errorImageRemoved);
  const std::string folder = ThumbnailFolder();
  if (Error error = base::MakeFolders(folder)) return std::unexpected(error);
  const std::string file = base::path::Join({folder, BackupName(Path)});
  if (Error error = WriteAtomically(file, png)) return std::unexpected(error);
  SetThumbnailPath(file);
  // A removal that came meanwhile finds the path set, or is found here: either way the file goes.
  if (discard_) {
    discardThumbnail();
    return std::unexpected(errorImageRemoved);
  }
  return file;
}

void TaskImage::discardThumbnail() {
  std::string thumbnail;
  {
    base::MutexLock lock(fieldsMutex_);
    thumbnail.swap(thumbnailPath_);
  }
  if (!thumbnail.empty()) fs::Remove(thumbnail);
}

}  // namespace app::task
