#include "app/base/copy_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "app/base/fs.h"
#include "app/base/path.h"

namespace app::base {
namespace {

bool IsFolder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

Error MakeFolders(const std::string& path) {
  std::string cleaned = path::Clean(path);
  if (IsFolder(cleaned)) return {};
  std::string parent = path::Dir(cleaned);
  if (parent != cleaned) {
    if (Error error = MakeFolders(parent)) return error;
  }
  if (::mkdir(cleaned.c_str(), 0777) != 0) {
    // Another thread or process may have made it meanwhile.
    if (errno == EEXIST && IsFolder(cleaned)) return {};
    return fs::ErrnoError("mkdir", cleaned, errno);
  }
  return {};
}

Error CopyFile(const std::string& srcPath, const std::string& dstPath) {
  // The source is opened first, so a missing source creates no folder.
  auto opened = fs::OpenRegularForRead(srcPath);
  if (!opened) return opened.error();
  const fs::UniqueFd in = *std::move(opened);
  if (Error error = MakeFolders(path::Dir(dstPath))) return error;
  fs::UniqueFd out(::open(dstPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0777));
  if (out.get() < 0) return fs::ErrnoError("open", dstPath, errno);
  if (Error error = fs::CopyFd(in.get(), out.get(), srcPath, dstPath)) return error;
  // The destination's close is checked: on some file systems a failed write shows only there,
  // and a copy that lost bytes must not pass for a good backup.
  if (out.Close() != 0) return fs::ErrnoError("close", dstPath, errno);
  return {};
}

}  // namespace app::base
