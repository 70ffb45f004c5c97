#include "app/history/forget.h"

#include <sys/stat.h>

#include <map>
#include <set>
#include <utility>

#include "app/base/fs.h"

namespace app::history {

std::expected<std::int64_t, Error> ForgetEntries(Store& store, const std::vector<Entry>& entries,
                                                 const std::vector<std::string>& alsoRemove) {
  std::vector<std::string> files;
  for (const Entry& entry : entries) {
    if (!entry.kept.empty()) files.push_back(entry.kept);
  }
  files.insert(files.end(), alsoRemove.begin(), alsoRemove.end());

  // A kept original is a second name of a backup: bytes are freed only where every name goes.
  struct Inode {
    std::int64_t size = 0;
    nlink_t links = 0;
    nlink_t removed = 0;
  };
  std::map<std::pair<dev_t, ino_t>, Inode> inodes;
  std::vector<std::pair<std::string, Inode*>> named;
  for (const std::string& file : std::set<std::string>(files.begin(), files.end())) {
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0) continue;
    Inode& inode = inodes[{info.st_dev, info.st_ino}];
    inode.size = info.st_size;
    inode.links = info.st_nlink;
    named.emplace_back(file, &inode);
  }
  // Every name is looked at before any goes, so the link counts are those from before.
  std::set<std::string> kept;
  for (const Entry& entry : entries) {
    // The entry and its kept file together (the file only once the deletion has committed).
    if (Error error = store.Delete(entry)) return std::unexpected(error);
    if (!entry.kept.empty()) kept.insert(entry.kept);
  }
  for (auto& [file, inode] : named) {
    struct stat info {};
    const bool gone =
        kept.contains(file) ? ::lstat(file.c_str(), &info) != 0 : !base::fs::Remove(file);
    if (gone) ++inode->removed;
  }
  std::int64_t freed = 0;
  for (const auto& [key, inode] : inodes) {
    if (inode.removed >= inode.links) freed += inode.size;
  }
  return freed;
}

}  // namespace app::history
