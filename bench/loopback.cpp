#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace bench {
namespace {

std::string ErrnoText(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

sockaddr_in LoopbackAddress(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// The Content-Length value of a response head, or 0 when there is none.
std::size_t ContentLength(std::string_view head) {
  constexpr std::string_view kName = "content-length:";
  std::size_t line = 0;
  while (line < head.size()) {
    std::size_t end = head.find("\r\n", line);
    if (end == std::string_view::npos) end = head.size();
    std::string_view text = head.substr(line, end - line);
    // The size test keeps strncasecmp inside the line, since a string_view has no terminator; a
    // header with nothing after the colon is skipped.
    if (text.size() > kName.size() && strncasecmp(text.data(), kName.data(), kName.size()) == 0) {
      std::string_view value = text.substr(kName.size());
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      std::size_t length = 0;
      // Parsing stops at the first non-digit, and length stays 0 when no digit leads the value.
      std::from_chars(value.data(), value.data() + value.size(), length);
      return length;
    }
    line = end + 2;
  }
  return 0;
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this test a self-move would close the descriptor and leave the object empty.
  if (this != &other) {
    Reset();
    fd_ = other.Release();
  }
  return *this;
}

int Fd::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void Fd::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<std::uint16_t, std::string> FreeLoopbackPort() {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::unexpected(ErrnoText("socket"));
  sockaddr_in address = LoopbackAddress(0);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(ErrnoText("bind"));
  }
  socklen_t size = sizeof address;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return std::unexpected(ErrnoText("getsockname"));
  }
  return ntohs(address.sin_port);
}

std::expected<Fd, std::string> ConnectLoopback(std::uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::unexpected(ErrnoText("socket"));
  sockaddr_in address = LoopbackAddress(port);
  int result;
  do {
    result = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  if (result != 0) return std::unexpected(ErrnoText("connect"));
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

std::expected<void, std::string> WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the process.
    ssize_t written = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ErrnoText("send"));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

std::expected<std::string, std::string> ReadHttpResponse(
    int fd, std::chrono::steady_clock::time_point deadline, bool head_only) {
  std::string data;
  std::size_t want = 0;  // whole response size once the head is known
  char buffer[4096];
  for (;;) {
    if (want == 0) {
      // Searching all the data so far finds a terminator split across two reads.
      std::size_t head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        // With head_end 60 and a Content-Length of 12, want is 60 + 4 + 12 = 76. With head_only or
        // no length it stops at the end of the head, though data may already hold further bytes.
        want = head_end + 4 + (head_only ? 0 : ContentLength(data.substr(0, head_end)));
      }
    }
    // Tested ahead of the deadline, so a complete response is returned even when time has run out.
    if (want != 0 && data.size() >= want) return data;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than 1 ms left counts as timed out. The test also keeps a
    // negative timeout, which means wait forever, from reaching poll.
    if (left.count() <= 0) return std::unexpected("timed out reading the response");
    pollfd poll_fd{.fd = fd, .events = POLLIN, .revents = 0};
    int ready = ::poll(&poll_fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::unexpected(ErrnoText("poll"));
    if (ready == 0) continue;
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(ErrnoText("recv"));
    if (got == 0) return std::unexpected("connection closed before the response was whole");
    data.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace bench
