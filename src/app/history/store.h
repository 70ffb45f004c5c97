// The history of in-place replacements, kept in the cache folder across runs: for every image the
// service replaced in place, the original it kept before it FIRST replaced that file (in
// <cache>/originals/) and the latest result it wrote there, in an SQLite database
// (<cache>/history.db, write-ahead log synced on every commit). A later run lists, restores and
// forgets them.
//
// Every change to an image's file is a step: Begin* records where the file is about to change and
// what stands there now, then the file operations run, then Settle looks at what stands there
// afterwards and records the outcome. A kill at any moment leaves a pending step that Recover
// settles the same way at the next start, so an entry and its kept original are always
// consistent: a kept file is made (and flushed) before its entry commits, and deleted only after
// its entry's change commits; Recover tells the files of changes that never committed by their
// names, and never deletes a kept file only because no entry names it.
//
// One service process per cache folder: Open takes <cache>/history.lock (an exclusive lock held
// for the store's life); a second process gets a clear error. Thread-safety: every member is safe
// from any thread; the database is used under one lock, never held across reading a file. The
// caller holds the path's claim (Claims) around a step, from its Begin to its Settle.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/base/error.h"
#include "app/base/mutex.h"
#include "app/history/entry.h"
#include "app/history/path_claims.h"

namespace app::history {

namespace sqlite {
class Database;
}

// A change to one path's file that has begun and is settled from what is on disk afterwards.
// What stands at `file` now: its content; none when nothing is there; size -1 for anything but a
// regular file (which is neither an original nor a result the service wrote).
std::expected<std::optional<base::FileContent>, Error> ContentAt(const std::string& file);

struct Step {
  std::int64_t entry = 0;
};

class Store {
 public:
  // The history of the cache folder `cacheDir` ("" is the working folder); nothing is opened yet.
  explicit Store(std::string cacheDir);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Opens (creating) the database and takes the cache folder's lock. Every other member opens on
  // first use as well; an open that failed is tried again by the next use.
  Error Open();
  // Settles every pending step from the files on disk and removes kept files no entry names.
  // Touches no image. Returns how many steps it settled.
  std::expected<std::size_t, Error> Recover();
  // Whether this store holds the cache folder's lock.
  bool Locked();

  PathClaims& Claims() { return claims_; }
  const std::string& CacheDir() const { return cacheDir_; }
  // <cache>/originals: where kept originals live.
  std::string OriginalsFolder() const;

  // Before an in-place compression of `path` changes `target` (the path itself, or the path +
  // ".webp"): `backup` holds the bytes that stand at `path` now, `input` says what they are. When
  // the history's live entry for the path holds exactly these bytes as its result, the step goes
  // on that entry (its original stays the first one); otherwise a new entry keeps `backup` as its
  // original (a hard link, or a flushed copy), and an older live entry of the path is superseded.
  std::expected<Step, Error> BeginReplace(const std::string& path, const std::string& target,
                                          const std::string& backup, const FileFacts& input);
  // Before a file is put back at `path` (the in-run Restore, or a restore from the history): a
  // step on the path's live entry, or none when there is no live entry.
  std::expected<std::optional<Step>, Error> BeginPutBack(const std::string& path);
  // Settles a step from what stands at its target now: the original back at the path ends the
  // entry as restored (its kept file goes); another new file there is the new result; nothing
  // changed undoes the step (a first step leaves no entry).
  Error Settle(const Step& step);

  // The entries at or below `paths` (cleaned absolute paths; every entry when empty), by path,
  // oldest first.
  std::expected<std::vector<Entry>, Error> List(const std::vector<std::string>& paths);
  std::expected<std::optional<Entry>, Error> Get(std::int64_t id);
  // The entry whose result stands at `path` (replaced or pending), if any.
  std::expected<std::optional<Entry>, Error> Live(const std::string& path);
  // Deletes the entry, and its kept file once the deletion has committed.
  Error Delete(const Entry& entry);

 private:
  Error openLocked() REQUIRES(mutex_);
  std::expected<std::optional<Entry>, Error> getLocked(std::int64_t id) REQUIRES(mutex_);
  std::expected<std::optional<Entry>, Error> liveLocked(const std::string& path) REQUIRES(mutex_);
  // Live(), with a step left pending there by a kill settled first (without mutex_ held).
  std::expected<std::optional<Entry>, Error> settledLive(const std::string& path) EXCLUDES(mutex_);
  // Makes the kept original of a new entry: a hard link to `backup` in the originals folder (a
  // flushed copy where links fail), the folder flushed. Returns its file name.
  std::expected<std::string, Error> keep(const std::string& backup, const std::string& path);
  // Runs `change` (a transaction that stops naming the kept file `kept`), the file renamed aside
  // before it and deleted after it commits (put back when it fails).
  Error dropped(const std::string& kept, const std::function<Error()>& change);

  const std::string cacheDir_;
  PathClaims claims_;
  base::Mutex mutex_;
  std::unique_ptr<sqlite::Database> db_ GUARDED_BY(mutex_);
  int lockFd_ GUARDED_BY(mutex_) = -1;
};

}  // namespace app::history
