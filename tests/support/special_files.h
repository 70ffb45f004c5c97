// Files that are not regular files but may be named like images: FIFOs and Unix sockets, and a
// guard that a call made on a FIFO returns without a writer ever appearing. Test-only.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>

namespace test_support {

// Makes a FIFO at `path`.
inline void MakeFifo(const std::string& path) {
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path;
}

// Binds a Unix socket at `path` and keeps it open while alive.
class SocketAt {
 public:
  explicit SocketAt(const std::string& path)
      : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bound_ =
        fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~SocketAt() {
    if (fd_ >= 0) ::close(fd_);
  }
  SocketAt(const SocketAt&) = delete;
  SocketAt& operator=(const SocketAt&) = delete;
  bool bound() const { return bound_; }

 private:
  int fd_;
  bool bound_ = false;
};

// Runs `call` on a thread of its own and expects it to return within a few seconds although
// nothing ever writes to the FIFO at `fifo`. A call that blocks fails the test and is then
// released by opening and closing the FIFO's writing end, so the test program goes on.
inline void ExpectReturnsWithoutWriter(const std::string& fifo, const std::string& what,
                                       const std::function<void()>& call) {
  auto done = std::async(std::launch::async, call);
  if (done.wait_for(std::chrono::seconds(5)) == std::future_status::ready) {
    done.get();
    return;
  }
  ADD_FAILURE() << what << " waits on the FIFO " << fifo;
  while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  }
}

}  // namespace test_support
