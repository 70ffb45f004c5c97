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
    // The row first: a kill before the file goes leaves a kept file no entry names, which the
    // next start removes; never an entry without its original.
    if (Error error = store.Delete(entry.id)) return std::unexpected(error);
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
  for (auto& [file, inode] : named) {
    if (!base::fs::Remove(file)) ++inode->removed;
  }
  std::int64_t freed = 0;
  for (const auto& [key, inode] : inodes) {
    if (inode.removed >= inode.links) freed += inode.size;
  }
  return freed;
}

}  // namespace app::history
