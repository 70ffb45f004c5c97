// New descriptors that are close-on-exec from the start where the system can (Linux: pipe2,
// SOCK_CLOEXEC, memfd_create), and set so right after where it cannot (pipe, socket and fcntl;
// mkstemp). In the portable versions another thread's fork may come between the two steps: every
// child this program starts closes all inherited descriptors before exec (child_start.h), so
// none of them reaches another program. Failures are errno values; the caller owns what it gets.
// Thread-safety: every function may be called from any thread.
#pragma once

#include <expected>

namespace app::base::os {

struct PipeEnds {
  int read = -1;
  int write = -1;
};

// A pipe, both ends close-on-exec and, when asked, non-blocking.
std::expected<PipeEnds, int> MakePipe(bool nonblocking);

// A socket(domain, type, 0), close-on-exec, non-blocking when asked, and with SIGPIPE off for its
// writes where the system has SO_NOSIGPIPE.
std::expected<int, int> MakeSocket(int domain, int type, bool nonblocking);

// Writes to the socket raise no SIGPIPE where the system has SO_NOSIGPIPE (macOS); elsewhere there
// is nothing to do (Linux: sends take MSG_NOSIGNAL, and Asio ignores SIGPIPE). 0 or the errno.
int SetNoSigpipe(int socket_fd);

// A readable and writable file without a name, in memory where the system offers that (Linux:
// memfd_create), otherwise unlinked at once from $TMPDIR or /tmp; close-on-exec. `name` only
// labels it (Linux shows it in /proc/PID/fd).
std::expected<int, int> AnonymousFile(const char* name);

namespace portable {
std::expected<PipeEnds, int> MakePipe(bool nonblocking);
std::expected<int, int> MakeSocket(int domain, int type, bool nonblocking);
std::expected<int, int> AnonymousFile(const char* name);
}  // namespace portable

}  // namespace app::base::os
