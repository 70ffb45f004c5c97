/*
 * Creates pipes, sockets and nameless files in two ways: the portable versions make the descriptor
 * and then adjust it with fcntl, while the Linux versions pass the flags to the creating call. The
 * public functions pick one at compile time. A portable step that fails after creation closes what
 * was opened and returns the errno of that step, so a failed call leaves the caller nothing to
 * close.
 */
#include "app/base/os/descriptors.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "app/base/os/variant.h"

#if APP_OS_LINUX
#include <sys/mman.h>
#endif

namespace app::base::os {
namespace {

// Close-on-exec, and non-blocking when asked; 0 or the errno.
int SetFlags(int fd, bool nonblocking) {
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return errno;
  if (nonblocking) {
    // F_SETFL replaces the whole set of status flags, so the present ones are read first and kept.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
  }
  return 0;
}

// Closes `fds` keeping errno, for a failure path.
template <class... Fds>
int CloseAndReturn(int error, Fds... fds) {
  (::close(fds), ...);
  // `error` was copied before close ran, so a close that changes errno cannot alter the result.
  return error;
}

}  // namespace

int SetNoSigpipe([[maybe_unused]] int socket_fd) {
#if defined(SO_NOSIGPIPE)
  const int on = 1;
  if (::setsockopt(socket_fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) != 0) return errno;
#endif
  return 0;
}

namespace portable {

std::expected<PipeEnds, int> MakePipe(bool nonblocking) {
  int fds[2];
  if (::pipe(fds) != 0) return std::unexpected(errno);
  for (const int fd : fds) {
    if (const int error = SetFlags(fd, nonblocking); error != 0) {
      // Both ends are closed whichever one failed, since the caller gets no PipeEnds to close.
      return std::unexpected(CloseAndReturn(error, fds[0], fds[1]));
    }
  }
  return PipeEnds{fds[0], fds[1]};
}

std::expected<int, int> MakeSocket(int domain, int type, bool nonblocking) {
  const int fd = ::socket(domain, type, 0);
  if (fd < 0) return std::unexpected(errno);
  int error = SetFlags(fd, nonblocking);
  if (error == 0) error = SetNoSigpipe(fd);
  if (error != 0) return std::unexpected(CloseAndReturn(error, fd));
  return fd;
}

std::expected<int, int> AnonymousFile(const char* name) {
  const char* folder = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the pattern would start at the root folder.
  std::string pattern = folder != nullptr && *folder != '\0' ? folder : "/tmp";
  pattern += '/';
  pattern += name;
  pattern += ".XXXXXX";
  // mkstemp writes the chosen name over the X's, so it needs the string's own buffer, and unlink
  // then uses the changed text.
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) return std::unexpected(errno);
  // Nameless from here on: it goes when the last descriptor closes, whatever ends the program.
  if (::unlink(pattern.c_str()) != 0) return std::unexpected(CloseAndReturn(errno, fd));
  if (const int error = SetFlags(fd, false); error != 0) {
    return std::unexpected(CloseAndReturn(error, fd));
  }
  return fd;
}

}  // namespace portable

#if APP_OS_LINUX

std::expected<PipeEnds, int> MakePipe(bool nonblocking) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | (nonblocking ? O_NONBLOCK : 0)) != 0) return std::unexpected(errno);
  return PipeEnds{fds[0], fds[1]};
}

std::expected<int, int> MakeSocket(int domain, int type, bool nonblocking) {
  // The type argument carries the flags, so no other thread can fork between creation and
  // close-on-exec.
  const int fd = ::socket(domain, type | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return std::unexpected(errno);
  return fd;
}

std::expected<int, int> AnonymousFile(const char* name) {
  const int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return fd;
}

#else

std::expected<PipeEnds, int> MakePipe(bool nonblocking) { return portable::MakePipe(nonblocking); }

std::expected<int, int> MakeSocket(int domain, int type, bool nonblocking) {
  return portable::MakeSocket(domain, type, nonblocking);
}

std::expected<int, int> AnonymousFile(const char* name) { return portable::AnonymousFile(name); }

#endif

}  // namespace app::base::os
