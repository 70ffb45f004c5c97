#include "app/util/grep_images.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "app/util/path.h"

namespace app::util {
namespace {

struct Entry {
  std::string name;
  unsigned char type;  // d_type; DT_UNKNOWN when the file system does not say
};

FileInfo InfoOf(const struct stat& st, std::string name) {
  return FileInfo{std::move(name), static_cast<std::int64_t>(st.st_size), st.st_mode, st.st_mtim,
                  S_ISDIR(st.st_mode)};
}

// Reads all entry names of a folder (without "." and ".."); false when it cannot be listed. The
// folder is closed before anything below it is opened, so deep trees hold no descriptors.
bool ListFolder(const std::string& folder, std::vector<Entry>& entries) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return false;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") entries.push_back({std::string(name), entry->d_type});
    errno = 0;
  }
  bool ok = errno == 0;
  ::closedir(dir);
  return ok;
}

class Walker {
 public:
  explicit Walker(const std::function<void(PathFileInfo)>& found) : found_(found) {}

  // Walks one folder; false as soon as something below it cannot be read.
  bool Folder(const std::string& folder) {
    std::vector<Entry> entries;
    if (!ListFolder(folder, entries)) return false;
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    for (Entry& entry : entries) {
      std::string child = path::Join({folder, entry.name});
      // The listing already tells folders and plain files apart on most file systems; only
      // image candidates and entries of unknown type are examined.
      bool image = HasImageExtension(entry.name);
      if (entry.type == DT_DIR && !image) {
        if (!Folder(child)) return false;
        continue;
      }
      if (entry.type != DT_UNKNOWN && entry.type != DT_DIR && !image) continue;
      struct stat st {};
      if (::lstat(child.c_str(), &st) != 0) return false;
      if (S_ISDIR(st.st_mode)) {
        if (!Folder(child)) return false;
      } else if (image) {
        found_(PathFileInfo{std::move(child), InfoOf(st, std::move(entry.name))});
      }
    }
    return true;
  }

 private:
  const std::function<void(PathFileInfo)>& found_;
};

}  // namespace

bool HasImageExtension(std::string_view path) {
  std::string ext = path::Ext(path);
  if (ext.size() > 5) return false;
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".gif";
}

void GrepImagesChan(const std::function<void(PathFileInfo)>& found,
                    const std::vector<std::string>& paths) {
  Walker walker(found);
  for (const std::string& root : paths) {
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      walker.Folder(root);  // a failure below ends this root only
    } else if (HasImageExtension(root)) {
      // A root that names a file keeps the caller's spelling.
      found(PathFileInfo{root, InfoOf(st, path::Base(root))});
    }
  }
}

}  // namespace app::util
