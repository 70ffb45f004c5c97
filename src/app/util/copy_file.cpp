#include "app/util/copy_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "app/util/fs.h"
#include "app/util/path.h"

namespace app::util {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int Close() {
    int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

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
  Fd in(::open(srcPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return fs::ErrnoError("open", srcPath, errno);
  if (Error error = MakeFolders(path::Dir(dstPath))) return error;
  Fd out(::open(dstPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0777));
  if (out.get() < 0) return fs::ErrnoError("open", dstPath, errno);
  std::uint8_t buffer[65536];
  for (;;) {
    ssize_t got = ::read(in.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fs::ErrnoError("read", srcPath, errno);
    }
    if (got == 0) break;
    const std::uint8_t* data = buffer;
    auto size = static_cast<std::size_t>(got);
    while (size > 0) {
      ssize_t written = ::write(out.get(), data, size);
      if (written < 0) {
        if (errno == EINTR) continue;
        return fs::ErrnoError("write", dstPath, errno);
      }
      data += written;
      size -= static_cast<std::size_t>(written);
    }
  }
  // The destination's close is checked: on some file systems a failed write shows only there,
  // and a copy that lost bytes must not pass for a good backup. The source's close can't lose
  // anything and is left to the destructor.
  if (out.Close() != 0) return fs::ErrnoError("close", dstPath, errno);
  return {};
}

}  // namespace app::util
