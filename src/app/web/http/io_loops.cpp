#include "app/web/http/io_loops.h"

#include <algorithm>
#include <thread>

#include "app/base/os/cpus.h"

namespace app::web::http {

IoLoops::IoLoops(std::size_t count) {
  loops_.reserve(std::max<std::size_t>(count, 1));
  for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) {
    // One thread runs each loop: Asio then needs no hand-over between threads inside it.
    loops_.push_back(std::make_unique<boost::asio::io_context>(1));
  }
}

void IoLoops::Use(std::size_t count) { used_ = std::clamp<std::size_t>(count, 1, loops_.size()); }

boost::asio::io_context& IoLoops::Next() {
  boost::asio::io_context& loop = *loops_[next_ % used_];
  next_ = (next_ + 1) % used_;
  return loop;
}

void IoLoops::Stop() {
  for (auto& loop : loops_) loop->stop();
}

std::size_t IoThreadCount() {
  return std::max<std::size_t>(static_cast<std::size_t>(base::os::UsableCpus()), 2);
}

}  // namespace app::web::http
