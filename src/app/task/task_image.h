// One image the user added: its id, path, sizes and compression state, where its bytes are
// (in place, in an output folder, in the backup), and the backup and restore of in-place work.
// Thread-safety: ID and Path are immutable; every other field is read and written only under the
// record's own lock (Restore takes it itself; callers of the other operations hold it).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "app/util/error.h"
#include "rpc.pb.h"

namespace app::task {

using app::util::Error;

// Returned by `backup` while the record still holds a backup: that file may be the only copy of
// the untouched image and must not be overwritten by a copy of a compressed one.
extern const Error errorBackupPending;  // "backup pending"

class TaskImage {
 public:
  // A record for `path` of `size` bytes with the next process-wide id (the first is 1).
  static std::shared_ptr<TaskImage> NewTaskImage(std::string path, std::int64_t size);

  TaskImage(std::string path, std::int64_t size);
  TaskImage(const TaskImage&) = delete;
  TaskImage& operator=(const TaskImage&) = delete;

  // The record's lock: held for a whole compression, a restore and the making of the thumbnail.
  void Lock() { mutex_.lock(); }
  void Unlock() { mutex_.unlock(); }
  std::mutex& Mutex() { return mutex_; }

  const std::uint64_t ID;
  const std::string Path;
  std::int64_t OriginalSize = 0;
  std::int64_t CompressedSize = 0;
  bool IsCompressed = false;

  // The options of the last compression request for this record (shared by the records of one
  // request, never changed afterwards); null until first queued.
  const std::shared_ptr<const CompressOptions>& Option() const { return option_; }
  void SetOption(std::shared_ptr<const CompressOptions> option) { option_ = std::move(option); }

  const std::string& BackupPath() const { return backupPath_; }
  const std::string& ThumbnailPath() const { return thumbnailPath_; }
  void SetThumbnailPath(std::string path) { thumbnailPath_ = std::move(path); }

  // Whether the result lands in the image's own folder (replacing `Path`, or beside it for WebP).
  bool isReplacing() const;
  // Path of the compressed output.
  std::string OutputPath() const;
  // In the own folder under another name (a WebP conversion).
  bool isReplacingWithDifferentFormat() const;
  // Where the untouched image's bytes are now.
  std::string OriginalImagePath() const;
  // The compressed output, or "" when not compressed.
  std::string CompressedImagePath() const;

  // Copies the file at `Path` into CacheDir/backup under the backup name.
  Error backup();
  // Puts the backup back at `Path` and deletes it ("no backup" without one).
  Error unbackup();
  // Undoes a compression under the record's lock ("not compressed" when there is none).
  Error Restore();

 private:
  const CompressOptions& options() const;

  std::mutex mutex_;
  std::string backupPath_;
  std::string thumbnailPath_;
  std::shared_ptr<const CompressOptions> option_;
  // Permission bits of the image when it was backed up, for a restore where `Path` is gone.
  mode_t backupMode_ = 0;
};

// The backup (and thumbnail) file name of an image path: URL-safe padded Base64 of its bytes.
std::string BackupName(const std::string& path);

// The folder that holds the backups: CacheDir joined with "backup".
std::string BackupFolder();

}  // namespace app::task
