// One image the user added: its id, path, sizes and compression state, where its bytes are
// (in place, in an output folder, in the backup), the backup and restore of in-place work, and
// its thumbnail.
// Thread-safety: the record's lock (Mutex) serialises the long operations (compression,
// restore). Readers that must not wait for them (image routes, RPC, the manager, the thumbnail)
// may call the accessors and path rules at any time: sizes and the flag are atomics, the other
// fields sit behind a short inner lock and are handed out as copies.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/base/error.h"
#include "app/base/file_meta.h"
#include "app/base/mutex.h"
#include "app/history/entry.h"
#include "app/pipeline/choices.h"
#include "app/task/thumbnail_maker.h"

namespace app::history {
class Store;
struct Outcome;
}  // namespace app::history

namespace app::task {

// Returned by `backup` while the record still holds a backup: that file may be the only copy of
// the untouched image and must not be overwritten by a copy of a compressed one.
extern const Error errorBackupPending;  // "backup pending"
// The thumbnail of a record that left the manager is not made: "image removed".
extern const Error errorImageRemoved;

class TaskImage : public std::enable_shared_from_this<TaskImage> {
 public:
  // A record for `path` of `size` bytes with the next process-wide id (the first is 1).
  static std::shared_ptr<TaskImage> NewTaskImage(std::string path, std::int64_t size);

  TaskImage(std::string path, std::int64_t size);
  TaskImage(const TaskImage&) = delete;
  TaskImage& operator=(const TaskImage&) = delete;

  // The record's lock: held for a whole compression and a restore.
  base::Mutex& Mutex() RETURN_CAPABILITY(mutex_) { return mutex_; }

  const std::uint64_t ID;
  const std::string Path;
  std::atomic<std::int64_t> OriginalSize = 0;
  std::atomic<std::int64_t> CompressedSize = 0;
  std::atomic<bool> IsCompressed = false;

  // The choices of the last compression request for this record (shared by the records of one
  // request, never changed afterwards); null until first queued.
  std::shared_ptr<const pipeline::Choices> Option() const;
  void SetOption(std::shared_ptr<const pipeline::Choices> option);

  std::string BackupPath() const;
  std::string ThumbnailPath() const;
  void SetThumbnailPath(std::string path);

  // Compresses the image once under the record's lock with the encoders in `binDir`: backup
  // first when replacing in place, then the pipeline, then the size check ("COMPRESS_LARGER"
  // puts the image back). The result keeps the image's dates. An in-place replacement is
  // recorded in `history` (none: not recorded) before the image is touched, and settled after.
  Error Compress(const std::string& binDir, history::Store* history = nullptr);

  // Deletes the backup and the thumbnail of a record that left the manager. The thumbnail goes at
  // once (one being made is not kept); the backup at once when the record is idle, otherwise as
  // soon as the running compression or restore ends, so a backup that the running compression
  // may still need to put the image back is never deleted.
  void DiscardFiles();

  // Whether the result lands in the image's own folder (replacing `Path`, or beside it for WebP).
  bool isReplacing() const { return isReplacing(*options()); }
  // Path of the compressed output.
  std::string OutputPath() const { return OutputPath(*options()); }
  // In the own folder under another name (a WebP conversion).
  bool isReplacingWithDifferentFormat() const { return isReplacingWithDifferentFormat(*options()); }
  // Where the untouched image's bytes are now.
  std::string OriginalImagePath() const;
  // The compressed output, or "" when not compressed.
  std::string CompressedImagePath() const;

  // Copies the file at `Path`, with its permission bits, dates and extended attributes, into
  // CacheDir/backup under the backup name; a backup file there that this record did not take (an
  // earlier run's) is kept as "<name>.older-N" first.
  Error backup();
  // Puts the backup back at `Path` (with the backup's bits, dates and attributes) and deletes it
  // ("no backup" without one).
  Error unbackup();
  // Undoes a compression under the record's lock ("not compressed" when there is none); a put-back
  // at `Path` is recorded in `history`.
  Error Restore(history::Store* history = nullptr);
  // Under the record's lock: undoes this run's compression first (as Restore), then puts back
  // the originals of the history entries `ids` of this path (history::RestoreOriginal).
  std::vector<history::Outcome> RestoreFromHistory(history::Store& history,
                                                   const std::vector<std::int64_t>& ids);

  // The path of the record's PNG thumbnail in CacheDir/thumbnail, made on the first call on
  // the thumbnail pool (Thumbnails(), or `maker`) and waited for. It always shows the untouched
  // image, and is made without the record's lock: a running compression or restore of this
  // record does not delay it. Callers that come while it is being made wait for the same job and
  // get the same answer; a failure is not kept, the next call tries again.
  std::expected<std::string, Error> ThumbnailImagePath();
  std::expected<std::string, Error> ThumbnailImagePath(ThumbnailMaker& maker);
  // The same without waiting: the answer at once when the thumbnail exists, otherwise the job
  // that makes it (queued on `maker` unless one is under way already).
  std::shared_future<ThumbnailMaker::Result> StartThumbnail(ThumbnailMaker& maker);

 private:
  // The options the path rules follow: those of the compression that made the current result
  // while the record is compressed (a later request must not move where its output is said to
  // be), otherwise those of the latest request; the default request before the first one.
  std::shared_ptr<const pipeline::Choices> options() const;
  bool isReplacing(const pipeline::Choices& options) const;
  std::string OutputPath(const pipeline::Choices& options) const;
  bool isReplacingWithDifferentFormat(const pipeline::Choices& options) const;
  Error unbackup(const pipeline::Choices& options);
  // backup(), keeping `times` as the image's dates (its own now when none); returns what was
  // backed up.
  std::expected<history::FileFacts, Error> backupWith(const std::optional<base::FileTimes>& times);
  Error restoreLocked(history::Store* history) REQUIRES(mutex_);
  Error compressLocked(const std::string& binDir, history::Store* history) REQUIRES(mutex_);
  void setBackup(std::string path, mode_t mode, std::optional<base::FileTimes> times = {})
      EXCLUDES(fieldsMutex_);
  void setInPlaceRun(bool running) EXCLUDES(fieldsMutex_);
  // Deletes backup and thumbnail if DiscardFiles asked for it.
  void discardIfAsked() REQUIRES(mutex_);
  // Deletes the thumbnail file and forgets its path.
  void discardThumbnail();
  // Where the untouched image is, for a reader that holds no lock: the backup of a compressed
  // record and of an in-place run that has made it (the run may replace `Path` at any moment),
  // otherwise `Path`.
  std::string untouchedSource() const;
  // Opens untouchedSource() for the thumbnail, again if it moved meanwhile.
  std::expected<image::thumbnail::ThumbnailSource, Error> openUntouched() const;
  // Writes the thumbnail's PNG and records its path (not for a record that left the manager).
  ThumbnailMaker::Result storeThumbnail(std::span<const std::uint8_t> png);

  base::Mutex mutex_;
  // Guards the fields below for the short moments they are read or written.
  mutable base::Mutex fieldsMutex_;
  std::string backupPath_ GUARDED_BY(fieldsMutex_);
  std::string thumbnailPath_ GUARDED_BY(fieldsMutex_);
  std::shared_ptr<const pipeline::Choices> option_ GUARDED_BY(fieldsMutex_);
  std::shared_ptr<const pipeline::Choices> resultOption_ GUARDED_BY(fieldsMutex_);
  // Permission bits of the image when it was backed up, for a restore where `Path` is gone.
  mode_t backupMode_ GUARDED_BY(fieldsMutex_) = 0;
  // The image's dates when it was backed up: a restore gives them back whatever has read the
  // backup since.
  std::optional<base::FileTimes> backupTimes_ GUARDED_BY(fieldsMutex_);
  // Set while a compression in place runs past its backup.
  bool inPlaceRun_ GUARDED_BY(fieldsMutex_) = false;
  // The thumbnail being made, or the last one made or failed.
  std::shared_future<ThumbnailMaker::Result> thumbnailJob_ GUARDED_BY(fieldsMutex_);
  std::atomic<bool> discard_ = false;

  // The task manager's count of what its dispatcher and workers do with this record, guarded by
  // the manager's slots lock (manager.h): popped and not started yet (`held`, of which `dropped`
  // were taken by a restore meanwhile and must not start), and compressing (`running`). The
  // manager reaches it only through its runsOf, which requires that lock.
  friend class TaskManager;
  struct Runs {
    int held = 0;
    int dropped = 0;
    int running = 0;
  } runs_;
};

// The longest backup or thumbnail name derived from a path's bytes: room is left for the
// ".older-N" and ".tmp-<uuid>" that may follow it within a file system's 255-byte name limit.
inline constexpr std::size_t kMaxDerivedName = 200;

// The backup (and thumbnail) file name of an image path: the URL-safe padded Base64 of its bytes,
// or, where that would be longer than kMaxDerivedName, "h-" and the SHA-256 of the bytes in hex.
std::string BackupName(const std::string& path);

// The folder that holds the backups: CacheDir joined with "backup".
std::string BackupFolder();

}  // namespace app::task
