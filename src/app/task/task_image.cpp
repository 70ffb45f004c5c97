#include "app/task/task_image.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>

#include "app/base/base64.h"
#include "app/base/copy_file.h"
#include "app/base/escaped.h"
#include "app/base/faithful_copy.h"
#include "app/base/fs.h"
#include "app/base/logger.h"
#include "app/base/path.h"
#include "app/base/settings.h"
#include "app/base/sha256.h"
#include "app/history/restore.h"
#include "app/history/store.h"
#include "app/pipeline/errors.h"
#include "app/pipeline/journal.h"
#include "app/pipeline/working_names.h"

namespace app::task {

using pipeline::errorNoBackup;
using pipeline::errorNotCompressed;

const Error errorBackupPending = Error::New("backup pending");

namespace {

namespace fs = base::fs;
namespace path = base::path;

std::atomic<std::uint64_t> _uuid{0};

// True when both paths exist and name the same file or folder (links followed): catches another
// spelling of the same place ("..", a symbolic link, a different case on a case-insensitive
// volume) that a lexical comparison misses.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Moves a backup file that an earlier run of the service left at `target` to the first free
// "<target>.older-N": it may be the only copy of an original, and the new backup takes its name.
Error KeepOlderBackup(const std::string& target) {
  struct stat info {};
  if (::lstat(target.c_str(), &info) != 0) {
    return errno == ENOENT ? Error() : fs::ErrnoError("stat", target, errno);
  }
  for (int n = 1;; ++n) {
    const std::string older = target + ".older-" + std::to_string(n);
    if (::lstat(older.c_str(), &info) == 0) continue;
    if (Error error = fs::Rename(target, older)) return error;
    base::log::Info(fmt::format("backup {} from an earlier run kept as {}", target, older));
    return {};
  }
}

}  // namespace

std::string BackupName(const std::string& path) {
  std::string name = base::Base64UrlEncode(path);
  if (name.size() <= kMaxDerivedName) return name;
  // Too long for a file name: "h-" cannot begin a Base64 name of that length (it is never a
  // multiple of four long).
  return "h-" + base::Sha256Hex(path);
}

std::string BackupFolder() { return path::Join({base::CacheDir, "backup"}); }

std::shared_ptr<TaskImage> TaskImage::NewTaskImage(std::string path, std::int64_t size) {
  return std::make_shared<TaskImage>(std::move(path), size);
}

TaskImage::TaskImage(std::string path, std::int64_t size)
    : ID(_uuid.fetch_add(1) + 1), Path(std::move(path)), OriginalSize(size) {}

std::shared_ptr<const pipeline::Choices> TaskImage::Option() const {
  base::MutexLock lock(fieldsMutex_);
  return option_;
}

void TaskImage::SetOption(std::shared_ptr<const pipeline::Choices> option) {
  base::MutexLock lock(fieldsMutex_);
  option_ = std::move(option);
}

std::string TaskImage::BackupPath() const {
  base::MutexLock lock(fieldsMutex_);
  return backupPath_;
}

std::string TaskImage::ThumbnailPath() const {
  base::MutexLock lock(fieldsMutex_);
  return thumbnailPath_;
}

void TaskImage::SetThumbnailPath(std::string path) {
  base::MutexLock lock(fieldsMutex_);
  thumbnailPath_ = std::move(path);
}

void TaskImage::setBackup(std::string path, mode_t mode, std::optional<base::FileTimes> times) {
  base::MutexLock lock(fieldsMutex_);
  backupPath_ = std::move(path);
  backupMode_ = mode;
  backupTimes_ = times;
}

void TaskImage::setInPlaceRun(bool running) {
  base::MutexLock lock(fieldsMutex_);
  inPlaceRun_ = running;
}

std::shared_ptr<const pipeline::Choices> TaskImage::options() const {
  base::MutexLock lock(fieldsMutex_);
  if (IsCompressed && resultOption_) return resultOption_;
  if (option_) return option_;
  // A record asked about its output before it was ever queued has no options; it is read as the
  // default request (in place, same format) rather than dereferencing nothing.
  static const auto none = std::make_shared<const pipeline::Choices>();
  return none;
}

bool TaskImage::isReplacing(const pipeline::Choices& options) const {
  const std::string& outputDir = options.outputDir;
  if (outputDir.empty()) return true;
  std::string ownFolder = path::Dir(Path);
  if (path::Clean(outputDir) == ownFolder) return true;
  // The lexical test alone would take "/a/b/../b", a relative spelling or a symbolic link to the
  // image's own folder for another directory: the result would then overwrite `Path` without a
  // backup, and Restore would delete the compressed image as if it were a separate output,
  // leaving nothing. So the folders are also compared absolutely, then by device and inode.
  if (fs::AbsolutePath(outputDir) == fs::AbsolutePath(ownFolder)) return true;
  return SameFile(outputDir, ownFolder);
}

std::string TaskImage::OutputPath(const pipeline::Choices& opts) const {
  // An output folder that is the image's own folder in any spelling gives `Path` itself, so an
  // in-folder result always has exactly one name: `Path`, or `Path` + ".webp". Otherwise a link
  // spelling would make the same file look like a second one ("different format") whose deletion
  // would remove the image.
  std::string base = opts.outputDir.empty() || isReplacing(opts)
                         ? Path
                         : path::Join({opts.outputDir, path::Base(Path)});
  base += pipeline::OutputExtension(opts.format);
  return base;
}

bool TaskImage::isReplacingWithDifferentFormat(const pipeline::Choices& options) const {
  return isReplacing(options) && path::Clean(OutputPath(options)) != path::Clean(Path);
}

std::string TaskImage::OriginalImagePath() const {
  // The backup holds the untouched image exactly while the record is compressed in place; the
  // stored backup path is asked rather than isReplacing(), which would give "" for an in-place
  // record without backup and could change with the file system (a relinked output folder).
  base::MutexLock lock(fieldsMutex_);
  if (IsCompressed && !backupPath_.empty()) return backupPath_;
  return Path;
}

std::string TaskImage::CompressedImagePath() const { return IsCompressed ? OutputPath() : ""; }

Error TaskImage::backup() {
  auto backedUp = backupWith(std::nullopt);
  return backedUp ? Error() : backedUp.error();
}

std::expected<history::FileFacts, Error> TaskImage::backupWith(
    const std::optional<base::FileTimes>& times) {
  // Once the record is compressed, the backup file may be the only copy of the untouched image
  // (a restore whose copy-back failed keeps it); copying the file at `Path` over it would destroy
  // that copy. An uncompressed record still has its original at `Path` (a failed run leaves it
  // there), so its stale backup is simply taken again.
  if (IsCompressed && !BackupPath().empty()) return std::unexpected(errorBackupPending);
  const std::string folder = BackupFolder();
  if (Error error = base::MakeFolders(folder)) return std::unexpected(error);
  std::string target = path::Join({folder, BackupName(Path)});
  // The backup keeps the image's own permission bits.
  const auto mode = fs::PermissionBits(Path);
  if (!mode) return std::unexpected(mode.error());
  // A file at the backup name that this record did not make was left by an earlier run.
  if (BackupPath() != target) {
    if (Error error = KeepOlderBackup(target)) return std::unexpected(error);
  }
  // Written whole beside its name and flushed before one rename gives it the name: a full disk
  // or a crash never leaves a short backup, and the next step (which may replace or delete the
  // image) only runs once the copy is on the device. It carries the image's dates and attributes.
  const std::string temp = target + ".tmp-" + pipeline::NewUuid();
  auto copied = base::CopyFaithfully(Path, temp, *mode, times ? &*times : nullptr);
  if (!copied) return std::unexpected(copied.error());
  if (Error error = fs::Rename(temp, target)) {
    fs::Remove(temp);
    return std::unexpected(error);
  }
  if (Error error = fs::SyncFolder(folder)) return std::unexpected(error);
  history::FileFacts facts{.content = *copied, .mode = *mode, .times = {}};
  if (times) {
    facts.times = *times;
  } else if (auto kept = base::ReadTimes(target)) {
    facts.times = *kept;
  }
  setBackup(std::move(target), *mode, facts.times);
  return facts;
}

Error TaskImage::unbackup() { return unbackup(*options()); }

Error TaskImage::unbackup(const pipeline::Choices& options) {
  std::string backupPath;
  mode_t backupMode;
  std::optional<base::FileTimes> backupTimes;
  {
    base::MutexLock lock(fieldsMutex_);
    backupPath = backupPath_;
    backupMode = backupMode_;
    backupTimes = backupTimes_;
  }
  if (backupPath.empty()) return errorNoBackup;
  // Copying the backup over `Path` in place would truncate the image first: a failure or a crash
  // mid-copy would leave a short file at `Path`. The bytes go to a new file beside the image,
  // flushed, then one rename puts them at `Path`; until then `Path` and the backup stay intact.
  // The image keeps its own permission bits (those it had when backed up if `Path` is gone).
  struct stat info {};
  mode_t mode;
  if (::stat(Path.c_str(), &info) == 0) {
    mode = info.st_mode & 07777;
  } else if (backupMode != 0) {
    mode = backupMode;
  } else if (::stat(backupPath.c_str(), &info) == 0) {
    // The backup's own bits (0777 less the umask); reading the umask itself would mean setting
    // it, which races with files created on other threads.
    mode = info.st_mode & 07777;
  } else {
    mode = 0644;
  }
  // The copy's name is short (the image's own name may be as long as a name can be) and known to
  // the journal before it exists, so a restore cut short leaves nothing beside the image.
  const std::string uuid = pipeline::NewUuid();
  const std::string folder = path::Dir(Path);
  const std::string temp = path::Join({folder, uuid + ".restore"});
  const auto journal = pipeline::Remember(
      base::CacheDir, {.prefix = uuid, .source = Path, .input = "", .folders = {folder}});
  if (!journal) return journal.error();
  // The image's dates as they were when it was backed up (the backup's own where unknown).
  auto faithful =
      base::CopyFaithfully(backupPath, temp, mode, backupTimes ? &*backupTimes : nullptr);
  Error copied = faithful ? Error() : faithful.error();
  if (!copied) copied = fs::Rename(temp, Path);
  if (copied) {
    // The backup stays and the record keeps pointing at it: it is still the only copy.
    fs::Remove(temp);
    pipeline::Forget(*journal);
    return copied;
  }
  pipeline::Forget(*journal);
  // Forgotten before it goes: a reader that holds no lock (a thumbnail) never finds the backup
  // named while it is gone; the image is back at `Path` already.
  setBackup("", 0);
  Error result = fs::Remove(backupPath);
  // Only now that the untouched image is back at `Path` may the converted output go.
  if (isReplacingWithDifferentFormat(options)) {
    std::string output = OutputPath(options);
    if (!SameFile(output, Path)) fs::Remove(output);
  }
  return result;
}

Error TaskImage::Restore(history::Store* history) {
  base::MutexLock lock(mutex_);
  Error result = restoreLocked(history);
  discardIfAsked();
  return result;
}

std::vector<history::Outcome> TaskImage::RestoreFromHistory(history::Store& history,
                                                            const std::vector<std::int64_t>& ids) {
  base::MutexLock lock(mutex_);
  std::vector<history::Outcome> outcomes;
  // This run's in-place result first: after it the history's entry holds what this run started
  // from. (A result in another folder has nothing to do with the history.)
  if (IsCompressed && !BackupPath().empty()) {
    if (Error error = restoreLocked(&history); error && error != errorNotCompressed) {
      for (std::size_t i = 0; i < ids.size(); ++i) {
        outcomes.push_back({.path = Path,
                            .verdict = history::Verdict::kFailed,
                            .text = fmt::format("undoing this run's compression: {}", error.Text()),
                            .kept = {}});
      }
      discardIfAsked();
      return outcomes;
    }
  }
  {
    auto claim = history.Claims().Take(Path);
    for (std::int64_t id : ids) outcomes.push_back(history::RestoreOriginal(history, id));
  }
  discardIfAsked();
  return outcomes;
}

Error TaskImage::restoreLocked(history::Store* history) {
  if (!IsCompressed) return errorNotCompressed;
  std::shared_ptr<const pipeline::Choices> opts = options();
  // A record holding a backup was compressed in place, whatever the output folder looks like
  // now (a link may have been changed since), so the backup decides first.
  if (!BackupPath().empty() || isReplacing(*opts)) {
    // The put-back is a step of the image's history entry, settled from what stands at `Path`
    // afterwards (the original: the entry is restored; an earlier run's result: that is the
    // entry's result again).
    std::optional<history::PathClaims::Claim> claim;
    std::optional<history::Step> step;
    if (history != nullptr) {
      claim.emplace(history->Claims().Take(Path));
      auto begun = history->BeginPutBack(Path);
      if (begun) {
        step = *begun;
      } else {
        base::log::Warn(fmt::format("history of {}: {}", Path, begun.error().Text()));
      }
    }
    Error error = unbackup(*opts);
    if (step) {
      if (Error synced = fs::SyncFolder(path::Dir(Path))) {
        base::log::Warn(fmt::format("restore {}: {}", Path, synced.Text()));
      }
      if (Error settled = history->Settle(*step)) {
        base::log::Warn(fmt::format("history of {}: {}", Path, settled.Text()));
      }
    }
    // A failed copy-back leaves the backup in place and the record compressed and pointing at
    // it, so the failure is reported and a later Restore can try again; the untouched image is
    // never forgotten. Any other outcome (restored, or no backup to restore) ends the restore.
    if (error && !BackupPath().empty()) return error;
  } else {
    std::string output = OutputPath(*opts);
    // Never delete the image itself through an output path that turns out to name it.
    if (!SameFile(output, Path)) fs::Remove(output);
  }
  base::MutexLock fields(fieldsMutex_);
  IsCompressed = false;
  CompressedSize = 0;
  resultOption_.reset();
  return {};
}

void TaskImage::DiscardFiles() {
  discard_ = true;
  // The thumbnail is made without the record's lock and never needed again.
  discardThumbnail();
  if (mutex_.TryLock()) {
    base::MutexLock lock(mutex_, std::adopt_lock);
    discardIfAsked();
    return;
  }
  // Busy: the deletion waits for the record's lock on a thread of its own, so the caller (who
  // holds the manager's lock) never waits for a compression. The holder also checks the request
  // before it lets go, whichever comes first does the work.
  if (std::shared_ptr<TaskImage> self = weak_from_this().lock()) {
    try {
      std::thread([self] {
        try {
          base::MutexLock lock(self->mutex_);
          self->discardIfAsked();
        } catch (...) {
          base::LogEscaped("remove", "delete the backup", std::current_exception());
        }
      }).detach();
    } catch (const std::exception& e) {
      // No thread to be had: the holder of the lock still deletes the files when it lets go
      // unless it checked the request just before it was made; then they stay until the next
      // start's cache clean-up or the next removal, which is no harm to any image.
      base::log::Warn(fmt::format("remove {}: cannot start a thread to delete its backup: {}", Path,
                                  base::ExceptionText(e)));
    }
  }
}

void TaskImage::discardIfAsked() {
  if (!discard_) return;
  std::string backup;
  {
    base::MutexLock lock(fieldsMutex_);
    backup.swap(backupPath_);
    backupMode_ = 0;
    backupTimes_.reset();
  }
  if (!backup.empty()) fs::Remove(backup);
  discardThumbnail();
}

}  // namespace app::task
