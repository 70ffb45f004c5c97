// The thumbnail of a managed image: made from the untouched image on the first request, written
// once to CacheDir/thumbnail under the record's backup name, and served from there afterwards.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>

#include "app/base/copy_file.h"
#include "app/base/fs.h"
#include "app/base/path.h"
#include "app/base/settings.h"
#include "app/image/codec/png_encode.h"
#include "app/image/thumbnail/thumbnail.h"
#include "app/task/task_image.h"

namespace app::task {
namespace {

namespace fs = base::fs;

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

}  // namespace

std::expected<std::string, Error> TaskImage::ThumbnailImagePath() {
  if (std::string made = ThumbnailPath(); !made.empty()) return made;
  std::lock_guard lock(image::thumbnail::ThumbnailLock());
  if (Error error = initThumbnailPath()) return std::unexpected(error);
  return ThumbnailPath();
}

Error TaskImage::initThumbnailPath() {
  // Waits for a running compression or restore of this record: the thumbnail shows the image
  // that is then at its original path (the backup after an in-place compression).
  std::lock_guard lock(Mutex());
  Error result = [this]() -> Error {
    auto image = image::thumbnail::MakeThumbnail(OriginalImagePath());
    if (!image) return image.error();
    auto png = image::codec::PNGImageToBytes(*image);
    if (!png) return png.error();
    const std::string folder = ThumbnailFolder();
    if (Error error = base::MakeFolders(folder)) return error;
    const std::string file = base::path::Join({folder, BackupName(Path)});
    if (Error error = WriteAtomically(file, *png)) return error;
    SetThumbnailPath(file);
    return Error();
  }();
  // A removal that came while the thumbnail was made deletes it now.
  discardIfAsked();
  return result;
}

}  // namespace app::task
