// The manager's operations on the history of in-place replacements: restoring originals from any
// later run and forgetting them, kept apart from this run's records and their backups.
#include <fmt/format.h>

#include <map>

#include "app/base/fs.h"
#include "app/base/path.h"
#include "app/history/forget.h"
#include "app/task/manager.h"

namespace app::task {
namespace {

namespace fs = base::fs;
namespace path = base::path;

const Error errorNoHistory = Error::New("no history is kept by this service");

// The entries by path, in path order.
std::map<std::string, std::vector<history::Entry>> ByPath(std::vector<history::Entry> entries) {
  std::map<std::string, std::vector<history::Entry>> grouped;
  for (history::Entry& entry : entries) grouped[entry.path].push_back(std::move(entry));
  return grouped;
}

// The backups of `image` among `names` (the backup folder's, listed once for a whole forget): its
// own name, unless a record of this run holds it (`inUse`), and the older ones of earlier runs.
std::vector<std::string> BackupsOf(const std::string& image, bool inUse,
                                   const std::vector<std::string>& names) {
  const std::string folder = BackupFolder();
  const std::string name = BackupName(image);
  std::vector<std::string> files;
  if (!inUse) files.push_back(path::Join({folder, name}));
  const std::string older = name + ".older-";
  for (const std::string& found : names) {
    if (found.starts_with(older)) files.push_back(path::Join({folder, found}));
  }
  return files;
}

}  // namespace

std::expected<std::vector<history::Outcome>, Error> TaskManager::RestoreHistory(
    const std::vector<std::string>& paths) {
  if (history_ == nullptr) return std::unexpected(errorNoHistory);
  auto entries = history_->List(paths);
  if (!entries) return std::unexpected(entries.error());
  std::vector<history::Outcome> outcomes;
  for (const auto& [image, found] : ByPath(std::move(*entries))) {
    std::vector<std::int64_t> ids;
    for (const history::Entry& entry : found) {
      if (entry.state != history::State::kRestored) ids.push_back(entry.id);
    }
    if (ids.empty()) continue;
    std::shared_ptr<TaskImage> record;
    {
      base::ReaderLock lock(mapsMutex_);
      if (auto it = path2image_.find(image); it != path2image_.end()) record = it->second;
    }
    std::vector<history::Outcome> done;
    if (record) {
      // Under the record's lock: no compression of it runs meanwhile, and this run's own result
      // is undone first.
      done = record->RestoreFromHistory(*history_, ids);
    } else {
      auto claim = history_->Claims().Take(image);
      for (std::int64_t id : ids) done.push_back(history::RestoreOriginal(*history_, id));
    }
    for (history::Outcome& outcome : done) {
      if (outcome.verdict != history::Verdict::kGone) outcomes.push_back(std::move(outcome));
    }
  }
  return outcomes;
}

std::expected<TaskManager::Forgotten, Error> TaskManager::ForgetHistory(
    const std::vector<std::string>& paths) {
  if (history_ == nullptr) return std::unexpected(errorNoHistory);
  auto entries = history_->List(paths);
  if (!entries) return std::unexpected(entries.error());
  Forgotten forgotten;
  const std::vector<std::string> backupNames = fs::NamesIn(BackupFolder());
  for (const auto& [image, listed] : ByPath(std::move(*entries))) {
    auto claim = history_->Claims().Take(image);
    // Listed again under the claim: a compression of the path may have settled meanwhile.
    auto fresh = history_->List({image});
    if (!fresh) return std::unexpected(fresh.error());
    std::erase_if(*fresh, [&](const history::Entry& entry) { return entry.path != image; });
    bool inUse;
    {
      base::ReaderLock lock(mapsMutex_);
      inUse = path2image_.contains(image);
    }
    auto freed = history::ForgetEntries(*history_, *fresh, BackupsOf(image, inUse, backupNames));
    if (!freed) return std::unexpected(freed.error());
    forgotten.freed += *freed;
    forgotten.paths.push_back(image);
  }
  return forgotten;
}

}  // namespace app::task
