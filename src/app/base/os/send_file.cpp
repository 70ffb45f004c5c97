#include "app/base/os/send_file.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>

#include "app/base/os/variant.h"

#if APP_OS_LINUX
#include <sys/sendfile.h>
#elif APP_OS_DARWIN
#include <sys/uio.h>
#endif

namespace app::base::os {
namespace {

#if defined(MSG_NOSIGNAL)
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // SO_NOSIGPIPE on the socket (MakeSocket), or SIGPIPE ignored
#endif

// One read-and-send step of the portable copy.
constexpr std::size_t kCopyChunk = std::size_t{64} * 1024;

}  // namespace

namespace portable {

std::expected<std::size_t, int> SendFile(int socket_fd, int file_fd, std::uint64_t offset,
                                         std::size_t count) {
  std::array<char, kCopyChunk> buffer;
  const std::size_t want = std::min(count, buffer.size());
  if (want == 0) return 0;
  const ssize_t got = ::pread(file_fd, buffer.data(), want, static_cast<off_t>(offset));
  if (got <= 0) {
    if (got == 0) return 0;
    return std::unexpected(errno);
  }
  // What the socket does not take now is read again by the next call.
  const ssize_t sent = ::send(socket_fd, buffer.data(), static_cast<std::size_t>(got), kSendFlags);
  if (sent < 0) return std::unexpected(errno == EWOULDBLOCK ? EAGAIN : errno);
  return static_cast<std::size_t>(sent);
}

int ReadAhead(int fd, std::uint64_t offset, std::uint64_t length) {
#if defined(POSIX_FADV_WILLNEED)
  // posix_fadvise returns the error number instead of setting errno.
  return ::posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(length),
                         POSIX_FADV_WILLNEED);
#else
  // No hint to give: a descriptor that can be read is all there is to check.
  return ::fcntl(fd, F_GETFL) < 0 ? errno : 0;
#endif
}

}  // namespace portable

#if APP_OS_LINUX

std::expected<std::size_t, int> SendFile(int socket_fd, int file_fd, std::uint64_t offset,
                                         std::size_t count) {
  auto at = static_cast<off_t>(offset);
  const ssize_t sent = ::sendfile(socket_fd, file_fd, &at, count);
  if (sent < 0) return std::unexpected(errno == EWOULDBLOCK ? EAGAIN : errno);
  return static_cast<std::size_t>(sent);
}

int ReadAhead(int fd, std::uint64_t offset, std::uint64_t length) {
  if (::readahead(fd, static_cast<off64_t>(offset), static_cast<std::size_t>(length)) != 0) {
    return errno;
  }
  return 0;
}

#elif APP_OS_DARWIN

std::expected<std::size_t, int> SendFile(int socket_fd, int file_fd, std::uint64_t offset,
                                         std::size_t count) {
  // Darwin reads a length of 0 as "to the end of the file".
  if (count == 0) return 0;
  auto length = static_cast<off_t>(count);
  if (::sendfile(file_fd, socket_fd, static_cast<off_t>(offset), &length, nullptr, 0) == 0) {
    return static_cast<std::size_t>(length);
  }
  // A non-blocking socket that filled up, or a signal, after some bytes went: those count.
  if ((errno == EAGAIN || errno == EINTR) && length > 0) return static_cast<std::size_t>(length);
  return std::unexpected(errno);
}

int ReadAhead(int fd, std::uint64_t offset, std::uint64_t length) {
  radvisory advice{};
  advice.ra_offset = static_cast<off_t>(offset);
  advice.ra_count = static_cast<int>(std::min<std::uint64_t>(length, INT_MAX));
  return ::fcntl(fd, F_RDADVISE, &advice) != 0 ? errno : 0;
}

#else

std::expected<std::size_t, int> SendFile(int socket_fd, int file_fd, std::uint64_t offset,
                                         std::size_t count) {
  return portable::SendFile(socket_fd, file_fd, offset, count);
}

int ReadAhead(int fd, std::uint64_t offset, std::uint64_t length) {
  return portable::ReadAhead(fd, offset, length);
}

#endif

}  // namespace app::base::os
