// Small file-system operations with errors as values. Error texts read "<op> <path>: <reason>"
// with the reason in lower case. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/base/error.h"

namespace app::base::fs {

// The reason text of an errno value, in lower case ("no such file or directory").
std::string ErrnoReason(int error_number);

// An error for the current errno: "<op> <path>: <reason>".
Error ErrnoError(std::string_view op, std::string_view path, int error_number);

std::expected<std::vector<std::uint8_t>, Error> ReadFile(const std::string& path);

// Creates or truncates `path` with permission bits 0666 (less the umask) and writes `bytes`.
Error WriteFile(const std::string& path, std::span<const std::uint8_t> bytes);

// Size in bytes of the file at `path` (following links).
std::expected<std::int64_t, Error> FileSize(const std::string& path);

// Makes `to` (which must not exist) a second name of `from`: a hard link, or a full copy where
// the file system has no hard links for it.
Error LinkOrCopy(const std::string& from, const std::string& to);

// Owns one file descriptor and closes it on the way out.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(-1); }
  int get() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  // Closes the descriptor held (close(2) is never retried on EINTR on Linux) and takes `fd`.
  void Reset(int fd = -1);
  // Closes now and returns close's result: a write may only fail there.
  int Close();
  // Gives up ownership: the descriptor is the caller's to close.
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Opens the file at `path` (a final symbolic link followed) for reading, refusing anything but a
// regular file: "open <path>: not a regular file" for a FIFO, device, socket or folder. The open
// itself never waits (a FIFO without a writer would block it forever); the descriptor handed back
// is blocking again and close-on-exec. Every read of a user's file goes through here. With
// `keep_access_time`, reading leaves the file's access time alone where this process owns the
// file (O_NOATIME; otherwise the flag is dropped).
std::expected<UniqueFd, Error> OpenRegularForRead(const std::string& path,
                                                  bool keep_access_time = false);

// Owns one stdio stream (for libraries that read through a FILE*) and closes it on the way out.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

// Copies everything readable from `in` to `out`; the names are for the error texts.
Error CopyFd(int in, int out, const std::string& from, const std::string& to);

// Byte copy of `from` into a new or truncated `to` with permission bits `mode` (less the umask).
Error CopyContents(const std::string& from, const std::string& to, unsigned mode);

// Creates `path`, which must not exist, with exactly the permission bits `mode` (the umask does
// not apply), lets `fill` write into its descriptor, and flushes it to the device. On any failure
// the new file is removed again, so no partial file stays.
Error WriteNewFile(const std::string& path, unsigned mode,
                   const std::function<Error(int fd)>& fill);

// WriteNewFile with the bytes of `from`.
Error CopyToNewFile(const std::string& from, const std::string& to, unsigned mode);

// Writes all of `bytes` to `fd`; `path` names it in the error.
Error WriteAllTo(int fd, std::span<const std::uint8_t> bytes, const std::string& path);

// The permission bits (07777) of the file at `path`, links followed.
std::expected<unsigned, Error> PermissionBits(const std::string& path);

// Flushes a folder's entries to the device, so a file made or renamed there survives a power loss.
Error SyncFolder(const std::string& folder);

// Flushes the file's data to the device, so a rename over another file never leaves an empty
// file after a power loss.
Error SyncFile(const std::string& path);

// Atomically replaces `to` with `from` (same file system).
Error Rename(const std::string& from, const std::string& to);

// `path` made absolute against the current working directory (lexically cleaned).
std::string AbsolutePath(const std::string& path);

// The names in `folder`, without "." and ".."; none when it cannot be listed.
std::vector<std::string> NamesIn(const std::string& folder);

// Deletes `path`; a path that is already gone is not an error.
Error Remove(const std::string& path);

}  // namespace app::base::fs
