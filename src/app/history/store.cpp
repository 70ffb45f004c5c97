#include "app/history/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <functional>
#include <map>
#include <set>

#include "app/base/copy_file.h"
#include "app/base/faithful_copy.h"
#include "app/base/fs.h"
#include "app/base/logger.h"
#include "app/base/path.h"
#include "app/history/sqlite.h"
#include "app/pipeline/working_names.h"

namespace app::history {
namespace {

namespace fs = base::fs;
namespace path = base::path;
using sqlite::Statement;
using sqlite::Transaction;

// How long a use waits for another connection's write lock (a tool reading the file, say).
constexpr int kBusyTimeoutMs = 5000;
constexpr std::int64_t kSchemaVersion = 1;
// A kept original is named by a UUID and the image's extension, when that is a short one.
constexpr std::size_t kMaxKeptExtension = 16;
// A kept file carries one of these while the change that makes (or drops) it has not committed:
// Recover tells by the name whether the file is one an entry names, and never deletes a file
// without one (a history lost or replaced by hand leaves every kept original where it is).
constexpr std::string_view kNewSuffix = ".new";
constexpr std::string_view kDropSuffix = ".drop";

constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS replacement (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  path BLOB NOT NULL,
  kept BLOB NOT NULL,
  original_size INTEGER NOT NULL,
  original_sha256 BLOB NOT NULL,
  original_mode INTEGER NOT NULL,
  original_atime_ns INTEGER NOT NULL,
  original_mtime_ns INTEGER NOT NULL,
  result_path BLOB,
  result_size INTEGER,
  result_sha256 BLOB,
  state TEXT NOT NULL CHECK (state IN ('pending', 'replaced', 'restored', 'superseded')),
  pending_target BLOB,
  pending_before BLOB,
  first_at INTEGER NOT NULL,
  last_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS replacement_by_path ON replacement (path);
)";

#define ENTRY_COLUMNS                                                                      \
  "id, path, kept, original_size, original_sha256, original_mode, original_atime_ns, "     \
  "original_mtime_ns, result_path, result_size, result_sha256, state, first_at, last_at, " \
  "pending_target, pending_before"

constexpr const char* kSelectById = "SELECT " ENTRY_COLUMNS " FROM replacement WHERE id = ?1";
constexpr const char* kSelectLive = "SELECT " ENTRY_COLUMNS
                                    " FROM replacement WHERE path = ?1 AND state IN "
                                    "('replaced', 'pending') ORDER BY id DESC LIMIT 1";
constexpr const char* kSelectAll = "SELECT " ENTRY_COLUMNS " FROM replacement ORDER BY path, id";
// At or below a path: the path itself, or "<path>/" <= p < "<path>0" ('0' follows '/').
constexpr const char* kSelectUnder = "SELECT " ENTRY_COLUMNS
                                     " FROM replacement WHERE path = ?1 OR (path >= ?2 AND "
                                     "path < ?3) ORDER BY path, id";
#undef ENTRY_COLUMNS

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::span<const std::uint8_t> Bytes(const base::Digest& digest) { return digest; }

base::Digest DigestFrom(const std::string& blob) {
  base::Digest digest{};
  std::copy_n(blob.begin(), std::min(blob.size(), digest.size()), digest.begin());
  return digest;
}

State StateFrom(const std::string& text) {
  if (text == "replaced") return State::kReplaced;
  if (text == "restored") return State::kRestored;
  if (text == "superseded") return State::kSuperseded;
  return State::kPending;
}

// One row with the pending step's fields beside the entry.
struct Row {
  Entry entry;
  std::string pendingTarget;
  std::optional<base::Digest> pendingBefore;
};

Row RowFrom(const Statement& row, const std::string& originals) {
  Row r;
  Entry& e = r.entry;
  e.id = row.Int(0);
  e.path = row.Blob(1);
  const std::string kept = row.Blob(2);
  e.kept = kept.empty() ? "" : path::Join({originals, kept});
  e.original.content = {.size = row.Int(3), .sha256 = DigestFrom(row.Blob(4))};
  e.original.mode = static_cast<unsigned>(row.Int(5));
  e.original.times = {.access = base::FromNanoseconds(row.Int(6)),
                      .modify = base::FromNanoseconds(row.Int(7))};
  if (!row.IsNull(8)) {
    e.resultPath = row.Blob(8);
    e.result = {.size = row.Int(9), .sha256 = DigestFrom(row.Blob(10))};
  }
  e.state = StateFrom(row.Blob(11));
  e.firstAt = row.Int(12);
  e.lastAt = row.Int(13);
  r.pendingTarget = row.Blob(14);
  if (!row.IsNull(15)) r.pendingBefore = DigestFrom(row.Blob(15));
  return r;
}


}  // namespace

std::expected<std::optional<base::FileContent>, Error> ContentAt(const std::string& file) {
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<base::FileContent>();
    return std::unexpected(fs::ErrnoError("stat", file, errno));
  }
  if (!S_ISREG(info.st_mode)) {
    // A folder, link or device is no file the service wrote: neither the original nor a result.
    return std::optional(base::FileContent{.size = -1, .sha256 = {}});
  }
  auto content = base::DigestFile(file);
  if (!content) return std::unexpected(content.error());
  return std::optional(*content);
}

Store::Store(std::string cacheDir) : cacheDir_(std::move(cacheDir)) {}

Store::~Store() {
  db_.reset();
  if (lockFd_ >= 0) ::close(lockFd_);
}

bool Store::Locked() {
  base::MutexLock lock(mutex_);
  return lockFd_ >= 0;
}

std::string Store::OriginalsFolder() const { return path::Join({cacheDir_, "originals"}); }

Error Store::Open() {
  base::MutexLock lock(mutex_);
  return openLocked();
}

Error Store::openLocked() {
  if (db_) return {};
  if (!cacheDir_.empty()) {
    if (Error error = base::MakeFolders(cacheDir_)) return error;
  }
  if (lockFd_ < 0) {
    const std::string lockFile = path::Join({cacheDir_, "history.lock"});
    fs::UniqueFd fd(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd.is_open()) return fs::ErrnoError("open", lockFile, errno);
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) return fs::ErrnoError("lock", lockFile, errno);
      std::string holder;
      if (auto text = fs::ReadFile(lockFile)) holder.assign(text->begin(), text->end());
      while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
      return Error::New(fmt::format(
          "the cache folder {} is in use by another service{}: its history ({}) is locked",
          cacheDir_.empty() ? "." : cacheDir_, holder.empty() ? "" : " (pid " + holder + ")",
          lockFile));
    }
    // Who holds it, for the message above in another process.
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd.get(), 0) == 0) {
      (void)fs::WriteAllTo(fd.get(),
                           std::span(reinterpret_cast<const std::uint8_t*>(pid.data()), pid.size()),
                           lockFile);
    }
    lockFd_ = fd.Release();
  }

  auto db = sqlite::Database::Open(path::Join({cacheDir_, "history.db"}), kBusyTimeoutMs);
  if (!db) return db.error();
  // A write-ahead log synced on every commit; a file system without shared memory for it gets
  // the rollback journal, synced as well.
  bool wal = false;
  {
    auto mode = (*db)->Prepare("PRAGMA journal_mode = WAL");
    if (!mode) return mode.error();
    auto row = mode->Step();
    if (!row) return row.error();
    wal = *row && mode->Blob(0) == "wal";
  }
  if (!wal) {
    if (Error error = (*db)->Exec("PRAGMA journal_mode = DELETE")) return error;
  }
  if (Error error = (*db)->Exec("PRAGMA synchronous = FULL")) return error;

  std::int64_t current = 0;
  {
    auto version = (*db)->Prepare("PRAGMA user_version");
    if (!version) return version.error();
    auto got = version->Step();
    if (!got) return got.error();
    if (*got) current = version->Int(0);
  }
  if (current > kSchemaVersion) {
    return Error::New(fmt::format("history {}: made by a newer version (schema {})",
                                  path::Join({cacheDir_, "history.db"}), current));
  }
  if (current < kSchemaVersion) {
    auto transaction = Transaction::Begin(**db);
    if (!transaction) return transaction.error();
    if (Error error = (*db)->Exec(kSchema)) return error;
    if (Error error = (*db)->Exec("PRAGMA user_version = 1")) return error;
    if (Error error = transaction->Commit()) return error;
  }
  db_ = std::move(*db);
  return {};
}

std::expected<std::optional<Entry>, Error> Store::getLocked(std::int64_t id) {
  if (Error error = openLocked()) return std::unexpected(error);
  auto query = db_->Prepare(kSelectById);
  if (!query) return std::unexpected(query.error());
  query->Bind(1, id);
  auto row = query->Step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<Entry>();
  return std::optional(RowFrom(*query, OriginalsFolder()).entry);
}

std::expected<std::optional<Entry>, Error> Store::liveLocked(const std::string& file) {
  if (Error error = openLocked()) return std::unexpected(error);
  auto query = db_->Prepare(kSelectLive);
  if (!query) return std::unexpected(query.error());
  query->Bind(1, std::string_view(file));
  auto row = query->Step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<Entry>();
  return std::optional(RowFrom(*query, OriginalsFolder()).entry);
}

std::expected<std::optional<Entry>, Error> Store::Get(std::int64_t id) {
  base::MutexLock lock(mutex_);
  return getLocked(id);
}

std::expected<std::optional<Entry>, Error> Store::Live(const std::string& file) {
  base::MutexLock lock(mutex_);
  return liveLocked(file);
}

std::expected<std::string, Error> Store::keep(const std::string& backup, const std::string& file) {
  const std::string folder = OriginalsFolder();
  if (Error error = base::MakeFolders(folder)) return std::unexpected(error);
  std::string extension = path::Ext(file);
  if (extension.size() > kMaxKeptExtension) extension.clear();
  const std::string name = pipeline::NewUuid() + extension;
  // Made under its ".new" name; it takes its own once its entry has committed.
  const std::string made = path::Join({folder, name}) + std::string(kNewSuffix);
  if (::link(backup.c_str(), made.c_str()) != 0) {
    // No hard links here: a copy, flushed.
    auto mode = fs::PermissionBits(backup);
    if (!mode) return std::unexpected(mode.error());
    auto copied = base::CopyFaithfully(backup, made, *mode);
    if (!copied) return std::unexpected(copied.error());
  }
  if (Error error = fs::SyncFolder(folder)) {
    fs::Remove(made);
    return std::unexpected(error);
  }
  return name;
}

std::expected<Step, Error> Store::BeginReplace(const std::string& file, const std::string& target,
                                               const std::string& backup, const FileFacts& input) {
  // What stands at the target now: the image itself, or whatever has the converted name.
  std::optional<base::Digest> before;
  if (target == file) {
    before = input.content.sha256;
  } else {
    auto there = ContentAt(target);
    if (!there) return std::unexpected(there.error());
    if (*there) before = (*there)->sha256;
  }
  auto setPending = [&](Statement& update) {
    update.Bind(2, std::string_view(target));
    if (before) {
      update.Bind(3, Bytes(*before));
    } else {
      update.BindNull(3);
    }
  };

  auto found = settledLive(file);
  if (!found) return std::unexpected(found.error());
  std::optional<Entry> live = std::move(*found);
  {
    base::MutexLock lock(mutex_);
    if (live && live->resultPath == file && live->result == input.content) {
      // The service's own result is compressed again: the first original stays the one kept.
      auto update = db_->Prepare(
          "UPDATE replacement SET state = 'pending', pending_target = ?2, pending_before = ?3 "
          "WHERE id = ?1");
      if (!update) return std::unexpected(update.error());
      update->Bind(1, live->id);
      setPending(*update);
      if (Error error = update->Run()) return std::unexpected(error);
      return Step{live->id};
    }
  }

  auto kept = keep(backup, file);
  if (!kept) return std::unexpected(kept.error());
  auto record = [&]() -> std::expected<Step, Error> {
    base::MutexLock lock(mutex_);
    auto transaction = Transaction::Begin(*db_);
    if (!transaction) return std::unexpected(transaction.error());
    if (live) {
      // Changed by someone else since: the older original stays kept under its own entry.
      auto update =
          db_->Prepare("UPDATE replacement SET state = 'superseded', last_at = ?2 WHERE id = ?1");
      if (!update) return std::unexpected(update.error());
      update->Bind(1, live->id).Bind(2, Now());
      if (Error error = update->Run()) return std::unexpected(error);
    }
    auto insert = db_->Prepare(
        "INSERT INTO replacement (path, pending_target, pending_before, kept, original_size, "
        "original_sha256, original_mode, original_atime_ns, original_mtime_ns, state, first_at, "
        "last_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 'pending', ?10, ?10)");
    if (!insert) return std::unexpected(insert.error());
    insert->Bind(1, std::string_view(file));
    setPending(*insert);
    insert->Bind(4, std::string_view(*kept))
        .Bind(5, input.content.size)
        .Bind(6, Bytes(input.content.sha256))
        .Bind(7, static_cast<std::int64_t>(input.mode))
        .Bind(8, base::ToNanoseconds(input.times.access))
        .Bind(9, base::ToNanoseconds(input.times.modify))
        .Bind(10, Now());
    if (Error error = insert->Run()) return std::unexpected(error);
    const std::int64_t id = db_->LastInsertId();
    if (Error error = transaction->Commit()) return std::unexpected(error);
    return Step{id};
  }();
  const std::string keptFile = path::Join({OriginalsFolder(), *kept});
  const std::string made = keptFile + std::string(kNewSuffix);
  if (!record) {
    fs::Remove(made);
    return record;
  }
  if (Error error = fs::Rename(made, keptFile)) {
    // The image is not touched yet: the step is undone (no entry) rather than left naming a
    // file that is not there.
    if (Error undone = Settle(*record)) base::log::Warn(fmt::format("history: {}", undone.Text()));
    fs::Remove(made);
    return std::unexpected(error);
  }
  return record;
}

Error Store::dropped(const std::string& kept, const std::function<Error()>& change) {
  const std::string dropping = kept + std::string(kDropSuffix);
  // Renamed first, so a kill at any moment leaves a name Recover knows what to do with.
  const bool renamed = !kept.empty() && ::rename(kept.c_str(), dropping.c_str()) == 0;
  if (Error error = change()) {
    if (renamed) ::rename(dropping.c_str(), kept.c_str());
    return error;
  }
  if (renamed) fs::Remove(dropping);
  return {};
}

std::expected<std::optional<Entry>, Error> Store::settledLive(const std::string& file) {
  auto live = Live(file);
  if (!live || !*live || (*live)->state != State::kPending) return live;
  // The caller holds the path's claim: a step pending there was cut short by a kill in a run
  // whose history was not recovered yet. It is settled from the files first.
  if (Error error = Settle(Step{(*live)->id})) return std::unexpected(error);
  live = Live(file);
  if (live && *live && (*live)->state == State::kPending) {
    return std::unexpected(
        Error::New(fmt::format("history: a change to {} is already under way", file)));
  }
  return live;
}

std::expected<std::optional<Step>, Error> Store::BeginPutBack(const std::string& file) {
  auto live = settledLive(file);
  if (!live) return std::unexpected(live.error());
  if (!*live) return std::optional<Step>();
  auto there = ContentAt(file);
  if (!there) return std::unexpected(there.error());
  base::MutexLock lock(mutex_);
  if (Error error = openLocked()) return std::unexpected(error);
  auto update = db_->Prepare(
      "UPDATE replacement SET state = 'pending', pending_target = ?2, pending_before = ?3 "
      "WHERE id = ?1");
  if (!update) return std::unexpected(update.error());
  update->Bind(1, (*live)->id).Bind(2, std::string_view(file));
  if (*there) {
    update->Bind(3, Bytes((*there)->sha256));
  } else {
    update->BindNull(3);
  }
  if (Error error = update->Run()) return std::unexpected(error);
  return std::optional(Step{(*live)->id});
}

Error Store::Settle(const Step& step) {
  Row row;
  {
    base::MutexLock lock(mutex_);
    if (Error error = openLocked()) return error;
    auto query = db_->Prepare(kSelectById);
    if (!query) return query.error();
    query->Bind(1, step.entry);
    auto found = query->Step();
    if (!found) return found.error();
    if (!*found) return {};
    row = RowFrom(*query, OriginalsFolder());
  }
  const Entry& entry = row.entry;
  if (entry.state != State::kPending) return {};

  // Read without the lock: the caller's claim keeps the path's file and entry still.
  auto now = ContentAt(row.pendingTarget);
  if (!now) return now.error();
  const bool originalBack =
      row.pendingTarget == entry.path && *now && **now == entry.original.content;
  const bool changed = *now && (!row.pendingBefore || (*now)->sha256 != *row.pendingBefore);

  const bool dropKept = (originalBack || !changed) && (!entry.resultPath || originalBack);
  auto change = [&]() -> Error {
    base::MutexLock lock(mutex_);
    auto transaction = Transaction::Begin(*db_);
    if (!transaction) return transaction.error();
    std::expected<Statement, Error> statement = std::unexpected(Error());
    if (!entry.resultPath && (originalBack || !changed)) {
      // A first step that left the original where it was: no entry.
      statement = db_->Prepare("DELETE FROM replacement WHERE id = ?1");
      if (!statement) return statement.error();
      statement->Bind(1, entry.id);
    } else if (originalBack) {
      statement = db_->Prepare(
          "UPDATE replacement SET state = 'restored', kept = x'', pending_target = NULL, "
          "pending_before = NULL, last_at = ?2 WHERE id = ?1");
      if (!statement) return statement.error();
      statement->Bind(1, entry.id).Bind(2, Now());
    } else if (!changed) {
      statement = db_->Prepare(
          "UPDATE replacement SET state = 'replaced', pending_target = NULL, "
          "pending_before = NULL WHERE id = ?1");
      if (!statement) return statement.error();
      statement->Bind(1, entry.id);
    } else {
      statement = db_->Prepare(
          "UPDATE replacement SET state = 'replaced', result_path = ?2, result_size = ?3, "
          "result_sha256 = ?4, pending_target = NULL, pending_before = NULL, last_at = ?5 "
          "WHERE id = ?1");
      if (!statement) return statement.error();
      statement->Bind(1, entry.id)
          .Bind(2, std::string_view(row.pendingTarget))
          .Bind(3, (*now)->size)
          .Bind(4, Bytes((*now)->sha256))
          .Bind(5, Now());
    }
    if (Error error = statement->Run()) return error;
    return transaction->Commit();
  };
  // The kept file goes only once no entry names it: the original is back at its path, or was
  // never replaced.
  return dropKept ? dropped(entry.kept, change) : change();
}

std::expected<std::vector<Entry>, Error> Store::List(const std::vector<std::string>& paths) {
  base::MutexLock lock(mutex_);
  if (Error error = openLocked()) return std::unexpected(error);
  std::map<std::int64_t, Entry> found;
  auto collect = [&](Statement& query) -> Error {
    for (;;) {
      auto row = query.Step();
      if (!row) return row.error();
      if (!*row) return {};
      Entry entry = RowFrom(query, OriginalsFolder()).entry;
      found.emplace(entry.id, std::move(entry));
    }
  };
  if (paths.empty()) {
    auto query = db_->Prepare(kSelectAll);
    if (!query) return std::unexpected(query.error());
    if (Error error = collect(*query)) return std::unexpected(error);
  }
  for (const std::string& prefix : paths) {
    auto query = db_->Prepare(kSelectUnder);
    if (!query) return std::unexpected(query.error());
    const std::string stem = prefix.ends_with('/') ? prefix.substr(0, prefix.size() - 1) : prefix;
    query->Bind(1, std::string_view(prefix))
        .Bind(2, std::string_view(stem + "/"))
        .Bind(3, std::string_view(stem + "0"));
    if (Error error = collect(*query)) return std::unexpected(error);
  }
  std::vector<Entry> entries;
  entries.reserve(found.size());
  for (auto& [id, entry] : found) entries.push_back(std::move(entry));
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.path < b.path; });
  return entries;
}

Error Store::Delete(const Entry& entry) {
  return dropped(entry.kept, [&]() -> Error {
    base::MutexLock lock(mutex_);
    if (Error error = openLocked()) return error;
    auto query = db_->Prepare("DELETE FROM replacement WHERE id = ?1");
    if (!query) return query.error();
    query->Bind(1, entry.id);
    return query->Run();
  });
}

std::expected<std::size_t, Error> Store::Recover() {
  std::vector<std::int64_t> pending;
  std::set<std::string> named;
  {
    base::MutexLock lock(mutex_);
    if (Error error = openLocked()) return std::unexpected(error);
    auto query = db_->Prepare("SELECT id FROM replacement WHERE state = 'pending'");
    if (!query) return std::unexpected(query.error());
    for (;;) {
      auto row = query->Step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      pending.push_back(query->Int(0));
    }
  }
  std::size_t settled = 0;
  for (std::int64_t id : pending) {
    // One entry that cannot be settled now stays pending for the next start; the others go on.
    if (Error error = Settle(Step{id})) {
      base::log::Warn("[history] recovery: an entry stays pending",
                      {{"id", id}, {"error", std::string(error.Text())}});
      continue;
    }
    ++settled;
  }
  {
    base::MutexLock lock(mutex_);
    auto query = db_->Prepare("SELECT kept FROM replacement WHERE kept != x''");
    if (!query) return std::unexpected(query.error());
    for (;;) {
      auto row = query->Step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      named.insert(query->Blob(0));
    }
  }
  // A file under its ".new" name was made for an entry: kept when the entry committed, removed
  // when it did not (the original is still in the backup). One under its ".drop" name goes back
  // when its entry still names it, and goes otherwise (the original is back at its path, or was
  // forgotten). A file under its own name that no entry names is left as it is.
  const std::string folder = OriginalsFolder();
  for (const std::string& name : fs::NamesIn(folder)) {
    const std::string file = path::Join({folder, name});
    const bool made = name.ends_with(kNewSuffix);
    if (made || name.ends_with(kDropSuffix)) {
      const std::string own =
          name.substr(0, name.size() - (made ? kNewSuffix.size() : kDropSuffix.size()));
      const std::string ownFile = path::Join({folder, own});
      struct stat info {};
      if (named.contains(own) && ::lstat(ownFile.c_str(), &info) != 0) {
        if (!fs::Rename(file, ownFile)) base::log::Info(fmt::format("recover: kept {}", ownFile));
      } else if (!fs::Remove(file)) {
        base::log::Info(fmt::format("recover: removed {}", file));
      }
    } else if (!named.contains(name)) {
      base::log::Warn(fmt::format("history: {} is named by no entry; left as it is", file));
    }
  }
  return settled;
}

}  // namespace app::history
