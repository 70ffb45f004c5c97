// The walk over the files and folders the user adds: every image file (by extension) under the
// given paths, in sorted byte order, depth-first, never through a symbolic link. Only regular
// files count (a symbolic link to one too): a FIFO, device or socket named like an image is passed
// over, so nothing later waits on it. Stateless; safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace app::base {

// What examining a file without following a final symbolic link tells.
struct FileInfo {
  std::string name;  // last path element
  std::int64_t size = 0;
  mode_t mode = 0;
  timespec modTime{};
  bool isDir = false;
};

struct PathFileInfo {
  std::string Path;
  FileInfo Info;
};

// Whether the path's extension (lower-cased) is .png, .jpg, .jpeg or .gif.
bool HasImageExtension(std::string_view path);

// Hands every image file under `paths` to `found`, one at a time, in the order found, with what
// examining its own entry tells (a link's own size, not its target's). A root that cannot be
// examined yields nothing; a folder or entry that cannot be read ends the walk of its
// root silently, and the walk goes on with the next root.
void GrepImagesChan(const std::function<void(PathFileInfo)>& found,
                    const std::vector<std::string>& paths);

}  // namespace app::base
