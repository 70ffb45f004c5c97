// Small blocking socket helpers for the benchmarks: an owned descriptor, a free loopback port and
// a connected loopback client. Plain functions with no shared state; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace bench {

// Owns one file descriptor and closes it once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release();
  // Closes the descriptor now (no-op when empty).
  void Reset();

 private:
  int fd_ = -1;
};

// A port on 127.0.0.1 that was free a moment ago (bound to port 0, read back, released).
std::expected<std::uint16_t, std::string> FreeLoopbackPort();

// A blocking TCP connection to 127.0.0.1:`port` with TCP_NODELAY set, or the errno text.
std::expected<Fd, std::string> ConnectLoopback(std::uint16_t port);

// Writes all of `bytes`, retrying on EINTR and short writes.
std::expected<void, std::string> WriteAll(int fd, std::string_view bytes);

// Reads until `data` holds a whole HTTP response head ("\r\n\r\n") and, when it carries a
// Content-Length, that many body bytes; the text read comes back. Gives up at `deadline`.
std::expected<std::string, std::string> ReadHttpResponse(
    int fd, std::chrono::steady_clock::time_point deadline, bool head_only);

}  // namespace bench
