// Bytes of a file straight to a socket, and the read-ahead that puts a file's range in the page
// cache before it is sent. Linux: sendfile and readahead; macOS: its own sendfile (file first,
// length in and out) and fcntl F_RDADVISE; elsewhere pread and send, and posix_fadvise.
// Failures are errno values. Thread-safety: every function may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

namespace app::base::os {

// Sends up to `count` bytes of `file_fd` from `offset` to `socket_fd` without moving the file's
// own offset. Returns how many went (0: the file ends at `offset`), or the errno: EAGAIN when a
// non-blocking socket is full and nothing went, EINTR, EPIPE or ECONNRESET when the peer left
// (never a SIGPIPE where the system can send without one).
std::expected<std::size_t, int> SendFile(int socket_fd, int file_fd, std::uint64_t offset,
                                         std::size_t count);

// Asks the system to read `length` bytes of `fd` from `offset` into the page cache. A hint: 0 or
// the errno, and a failure only means the send reads the bytes itself.
int ReadAhead(int fd, std::uint64_t offset, std::uint64_t length);

namespace portable {
std::expected<std::size_t, int> SendFile(int socket_fd, int file_fd, std::uint64_t offset,
                                         std::size_t count);
int ReadAhead(int fd, std::uint64_t offset, std::uint64_t length);
}  // namespace portable

}  // namespace app::base::os
