/*
 * Wraps POSIX file calls so that failures come back as an Error built from errno. Copies share one
 * path: OpenRegularForRead supplies the source, CopyFd moves it in 64 KiB pieces, and WriteAll
 * puts each piece out in full. WriteNewFile creates, flushes and, on failure, removes a new file,
 * while CopyContents leaves a partial target for its caller to deal with. Writers close their
 * UniqueFd explicitly, because its destructor drops the result of close. To replace a file
 * durably, flush the new one, rename it, then flush the folder.
 */
#include "app/base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "app/base/os/file_time.h"
#include "app/base/path.h"

namespace app::base::fs {
namespace {

// A write may take fewer bytes than offered, so the loop moves on by what was taken: if 4096 of
// 65536 bytes go out, the next call starts at offset 4096 with 61440 left. An empty range makes no
// call and succeeds.
Error WriteAll(int fd, const std::uint8_t* data, std::size_t size, const std::string& path) {
  while (size > 0) {
    ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", path, errno);
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return {};
}

Error NotRegular(const std::string& path) {
  return Error::New("open " + path + ": not a regular file");
}

}  // namespace

std::string ErrnoReason(int error_number) {
  std::string reason = std::strerror(error_number);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
  return reason;
}

// The errno value arrives as a copy, so the allocations made while building the text cannot change
// which reason is reported.
Error ErrnoError(std::string_view op, std::string_view path, int error_number) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += ErrnoReason(error_number);
  return Error::New(std::move(text));
}

std::expected<UniqueFd, Error> OpenRegularForRead(const std::string& path, bool keep_access_time) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (keep_access_time ? os::kKeepAccessTimeFlag : 0);
  int raw;
  do {
    raw = ::open(path.c_str(), flags);
    // Keeping the access time is only for the file's owner.
    if (raw < 0 && errno == EPERM && (flags & os::kKeepAccessTimeFlag) != 0) {
      // Happens at most once per call: with the flag cleared the test above cannot match again,
      // and the EINTR set next sends the loop round for another open.
      flags &= ~os::kKeepAccessTimeFlag;
      errno = EINTR;
    }
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    // Kept because the stat below may overwrite errno.
    const int error = errno;
    // A socket cannot be opened at all; its errno ("no such device or address") would mislead.
    struct stat info {};
    if (error == ENXIO && ::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
      return std::unexpected(NotRegular(path));
    }
    return std::unexpected(ErrnoError("open", path, error));
  }
  UniqueFd fd(raw);
  struct stat info {};
  // Asked of the open descriptor, not the path, so the file judged is the one that will be read,
  // even if the name is pointed elsewhere meanwhile.
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(ErrnoError("stat", path, errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected(NotRegular(path));
  // Reads of a regular file never return EAGAIN, but the flag is cleared so that nothing reading
  // through the descriptor (a stdio stream, a library) sees an unusual mode.
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
    return std::unexpected(ErrnoError("open", path, errno));
  }
  return fd;
}

std::expected<std::vector<std::uint8_t>, Error> ReadFile(const std::string& path) {
  auto opened = OpenRegularForRead(path);
  if (!opened) return std::unexpected(opened.error());
  const UniqueFd fd = *std::move(opened);
  struct stat info {};
  std::vector<std::uint8_t> bytes;
  // The size only saves reallocations. The loop below reads until the end, so a file that grew, or
  // one that reports size 0 as many under /proc do, is still read whole.
  if (::fstat(fd.get(), &info) == 0 && info.st_size > 0) {
    bytes.reserve(static_cast<std::size_t>(info.st_size));
  }
  std::uint8_t buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ErrnoError("read", path, errno));
    }
    if (got == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
  return bytes;
}

Error WriteFile(const std::string& path, std::span<const std::uint8_t> bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return ErrnoError("open", path, errno);
  if (Error error = WriteAll(fd.get(), bytes.data(), bytes.size(), path)) return error;
  if (fd.Close() != 0) return ErrnoError("close", path, errno);
  return {};
}

std::expected<std::int64_t, Error> FileSize(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(ErrnoError("stat", path, errno));
  return static_cast<std::int64_t>(info.st_size);
}

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);  // not retried on EINTR: on Linux the descriptor is gone either way
  fd_ = fd;
}

// The descriptor is forgotten even when close fails. Otherwise the destructor would close the same
// number again, which another thread may have been given by then.
int UniqueFd::Close() {
  int result = ::close(fd_);
  fd_ = -1;
  return result;
}

Error CopyFd(int in, int out, const std::string& from, const std::string& to) {
  std::uint8_t buffer[65536];
  for (;;) {
    ssize_t got = ::read(in, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read", from, errno);
    }
    if (got == 0) return {};
    if (Error error = WriteAll(out, buffer, static_cast<std::size_t>(got), to)) return error;
  }
}

Error CopyContents(const std::string& from, const std::string& to, unsigned mode) {
  auto opened = OpenRegularForRead(from);
  if (!opened) return opened.error();
  const UniqueFd in = *std::move(opened);
  // `mode` counts only when this open creates the file; an existing `to` is emptied and keeps its
  // bits.
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (out.get() < 0) return ErrnoError("open", to, errno);
  if (Error error = CopyFd(in.get(), out.get(), from, to)) return error;
  if (out.Close() != 0) return ErrnoError("close", to, errno);
  return {};
}

Error LinkOrCopy(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) == 0) return {};
  int link_error = errno;
  // Only a file system without hard links for this file falls back to a copy; anything else
  // (source missing, folder not writable, name taken) is the link's own failure.
  if (link_error != EXDEV && link_error != EPERM && link_error != EMLINK &&
      link_error != EOPNOTSUPP) {
    return ErrnoError("link", from + " " + to, link_error);
  }
  struct stat info {};
  // A link refuses a name that is taken, but CopyContents would truncate the file there. The check
  // gives the fallback the same EEXIST answer before anything is written.
  if (::stat(to.c_str(), &info) == 0) {
    return ErrnoError("link", from + " " + to, EEXIST);
  }
  if (Error error = CopyContents(from, to, 0666)) {
    Remove(to);
    return error;
  }
  return {};
}

Error CopyToNewFile(const std::string& from, const std::string& to, unsigned mode) {
  auto opened = OpenRegularForRead(from);
  if (!opened) return opened.error();
  const UniqueFd in = *std::move(opened);
  // The lambda may hold references to these locals because WriteNewFile calls `fill` before it
  // returns and does not keep it.
  return WriteNewFile(to, mode, [&](int out) { return CopyFd(in.get(), out, from, to); });
}

Error WriteNewFile(const std::string& path, unsigned mode,
                   const std::function<Error(int fd)>& fill) {
  // O_EXCL makes the open fail if the name exists, and that failure returns before the unlink
  // below, so a file that was already there is never deleted by the cleanup.
  UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!out.is_open()) return ErrnoError("open", path, errno);
  // The umask must not narrow the bits asked for.
  Error error;
  // With a umask of 022, asking for 0666 creates the file as 0644; this sets it to 0666. Each
  // later step runs only while no error is held, so the first failure is the one reported.
  if (::fchmod(out.get(), mode) != 0) error = ErrnoError("chmod", path, errno);
  if (!error) error = fill(out.get());
  if (!error && ::fsync(out.get()) != 0) error = ErrnoError("fsync", path, errno);
  // Close stands first in the condition so that it runs even when an error is already held; its
  // own failure counts only if there was none before.
  if (out.Close() != 0 && !error) error = ErrnoError("close", path, errno);
  if (error) ::unlink(path.c_str());
  return error;
}

Error WriteAllTo(int fd, std::span<const std::uint8_t> bytes, const std::string& path) {
  return WriteAll(fd, bytes.data(), bytes.size(), path);
}

std::expected<unsigned, Error> PermissionBits(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(ErrnoError("stat", path, errno));
  // Drops the file type and keeps the set-user-ID, set-group-ID and sticky bits along with the
  // usual nine: 0100644 becomes 0644.
  return static_cast<unsigned>(info.st_mode & 07777);
}

Error SyncFolder(const std::string& folder) {
  // O_DIRECTORY makes the open fail on anything that is not a folder.
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.is_open()) return ErrnoError("open", folder, errno);
  if (::fsync(fd.get()) != 0) return ErrnoError("fsync", folder, errno);
  return {};
}

Error SyncFile(const std::string& path) {
  // A read-only descriptor is enough, as fsync flushes the file's data no matter which descriptor
  // wrote it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return ErrnoError("open", path, errno);
  if (::fsync(fd.get()) != 0) return ErrnoError("fsync", path, errno);
  return {};
}

// Between two file systems rename fails with EXDEV, which is returned like other failures; no copy
// is tried in its place.
Error Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return ErrnoError("rename", from + " " + to, errno);
  }
  return {};
}

std::string AbsolutePath(const std::string& path) {
  if (path.starts_with('/')) return path::Clean(path);
  char buffer[4096];
  const char* cwd = ::getcwd(buffer, sizeof buffer);
  return path::Join({cwd != nullptr ? cwd : ".", path});
}

std::vector<std::string> NamesIn(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (const dirent* item = ::readdir(dir)) {
    const std::string_view name = item->d_name;
    // `name` points into storage the next readdir may reuse, so the text is copied into the vector
    // here. The names keep the order readdir gives, which is not sorted.
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

// Works for files and symbolic links, where the link itself goes and not its target. A folder is
// refused by unlink and reported as an error.
Error Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return ErrnoError("remove", path, errno);
  return {};
}

}  // namespace app::base::fs
