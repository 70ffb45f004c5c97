// A raw TCP client for tests of the HTTP server: sends exactly the bytes a test writes (hostile
// ones included) and reads whatever comes back, with time limits. Test-only; one thread per
// connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

namespace test_support {

// A port on 127.0.0.1 that was free a moment ago.
inline int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::abort();
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// A connection to 127.0.0.1:`port`, retrying for a few seconds while the server starts; -1 when
// none could be made.
inline int ConnectLoopback(int port) {
  for (int attempt = 0; attempt < 300; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(ConnectLoopback(port)) {}
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool ok() const { return fd_ >= 0; }

  // Sends all of `bytes`; false when the server closed or reset the connection first.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // Tells the server nothing more will come (half close); the answers can still be read.
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // Reads until the server closes the connection or `limit` passes; what came is in received().
  // True when the connection was closed (end of stream or reset) within the limit.
  bool ReadUntilClosed(std::chrono::milliseconds limit) {
    return ReadWhile(limit, [] { return true; });
  }

  // Reads until at least `count` bytes have arrived in all, the connection closes, or `limit`
  // passes; true when they came.
  bool ReadAtLeast(std::size_t count, std::chrono::milliseconds limit) {
    ReadWhile(limit, [&] { return received_.size() < count; });
    return received_.size() >= count;
  }

  // Leaves at once, as a client that is killed or cancels a download does: the connection is
  // reset (a zero linger time), whatever the server is still sending.
  void Abort() {
    if (fd_ < 0) return;
    linger reset{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd_);
    fd_ = -1;
    closed_ = true;
  }

  // Closes its side without reading the rest: what the server still sends is answered with a
  // reset by the kernel.
  void Close() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    closed_ = true;
  }

  // Reads until `text` has arrived, the connection closes, or `limit` passes; true when it came.
  bool ReadUntil(std::string_view text, std::chrono::milliseconds limit) {
    ReadWhile(limit, [&] { return received_.find(text) == std::string::npos; });
    return received_.find(text) != std::string::npos;
  }

  const std::string& received() const { return received_; }
  bool closed() const { return closed_; }

 private:
  template <class Predicate>
  bool ReadWhile(std::chrono::milliseconds limit, Predicate more) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!closed_ && more()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd wanted{fd_, POLLIN, 0};
      if (::poll(&wanted, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[65536];
      ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) {
        closed_ = true;
        break;
      }
      received_.append(buffer, static_cast<std::size_t>(got));
    }
    return closed_;
  }

  int fd_ = -1;
  std::string received_;
  bool closed_ = false;
};

}  // namespace test_support
