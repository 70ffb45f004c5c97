#include "app/base/grep_images.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>

#include "app/base/os/file_time.h"
#include "app/base/path.h"

namespace app::base {
namespace {

struct Entry {
  std::string name;
  unsigned char type;  // d_type; DT_UNKNOWN when the file system does not say
};

FileInfo InfoOf(const struct stat& st, std::string name) {
  return FileInfo{std::move(name), static_cast<std::int64_t>(st.st_size), st.st_mode,
                  os::ModifiedTime(st), S_ISDIR(st.st_mode)};
}

// Whether an entry examined without following links (`st`, named `name` in the open folder `fd`)
// is a regular file or a symbolic link to one.
bool IsRegularOrLinkToOne(int fd, const char* name, const struct stat& st) {
  if (S_ISREG(st.st_mode)) return true;
  if (!S_ISLNK(st.st_mode)) return false;
  struct stat target {};
  return ::fstatat(fd, name, &target, 0) == 0 && S_ISREG(target.st_mode);
}

// Reads all entry names of the open folder `fd` (without "." and ".."); false when it cannot be
// listed. The descriptor stays open for the caller.
bool ListFolder(int fd, std::vector<Entry>& entries) {
  int own = ::dup(fd);
  if (own < 0) return false;
  DIR* dir = ::fdopendir(own);
  if (dir == nullptr) {
    ::close(own);
    return false;
  }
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

  // Walks the folder at `folder` (a cleaned path, open as `fd`, closed here); false as soon as
  // something below it cannot be read. Entries are examined relative to the open folder, so the
  // kernel does not walk the whole path again for every file.
  bool Folder(const std::string& folder, int fd) {
    std::vector<Entry> entries;
    if (!ListFolder(fd, entries)) {
      ::close(fd);
      return false;
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    bool ok = true;
    for (Entry& entry : entries) {
      // The listing already tells folders and plain files apart on most file systems; only
      // image candidates and entries of unknown type are examined.
      bool image = HasImageExtension(entry.name);
      bool folderEntry = entry.type == DT_DIR;
      struct stat st {};
      if (image || entry.type == DT_UNKNOWN) {
        if (::fstatat(fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          ok = false;
          break;
        }
        folderEntry = S_ISDIR(st.st_mode);
      }
      if (folderEntry) {
        int child =
            ::openat(fd, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0 || !Folder(Child(folder, entry.name), child)) {
          ok = false;
          break;
        }
      } else if (image && IsRegularOrLinkToOne(fd, entry.name.c_str(), st)) {
        found_(PathFileInfo{Child(folder, entry.name), InfoOf(st, std::move(entry.name))});
      }
    }
    ::close(fd);
    return ok;
  }

 private:
  // The cleaned join of a cleaned folder and an entry name (never "", "." or "..", no slash),
  // without cleaning the whole path again for every entry.
  static std::string Child(const std::string& folder, const std::string& name) {
    if (folder == ".") return name;
    std::string child;
    child.reserve(folder.size() + 1 + name.size());
    child += folder;
    if (folder.back() != '/') child += '/';
    child += name;
    return child;
  }

  const std::function<void(PathFileInfo)>& found_;
};

}  // namespace

bool HasImageExtension(std::string_view path) {
  // Called for every entry of a walk: no allocation.
  std::size_t dot = path.find_last_of("./");
  if (dot == std::string_view::npos || path[dot] != '.') return false;
  std::string_view ext = path.substr(dot);
  if (ext.size() > 5) return false;
  char lower[5];
  for (std::size_t i = 0; i < ext.size(); ++i) {
    lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(ext[i])));
  }
  std::string_view low(lower, ext.size());
  return low == ".png" || low == ".jpg" || low == ".jpeg" || low == ".gif";
}

void GrepImagesChan(const std::function<void(PathFileInfo)>& found,
                    const std::vector<std::string>& paths) {
  Walker walker(found);
  for (const std::string& root : paths) {
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) walker.Folder(path::Clean(root), fd);  // a failure ends this root only
    } else if (HasImageExtension(root) && IsRegularOrLinkToOne(AT_FDCWD, root.c_str(), st)) {
      // A root that names a file keeps the caller's spelling.
      found(PathFileInfo{root, InfoOf(st, path::Base(root))});
    }
  }
}

}  // namespace app::base
