/*
 * Makes the Asio loops and deals them out to new connections in rotation. Use narrows the rotation
 * to the first loops; until it is called, Next returns the first loop each time.
 */
#include "app/web/http/io_loops.h"

#include <sched.h>

#include <algorithm>
#include <thread>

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
  // The remainder keeps the index in range even when Use has lowered `used_` since the last call.
  boost::asio::io_context& loop = *loops_[next_ % used_];
  next_ = (next_ + 1) % used_;
  return loop;
}

void IoLoops::Stop() {
  for (auto& loop : loops_) loop->stop();
}

std::size_t IoThreadCount() {
  std::size_t cpus = std::thread::hardware_concurrency();
#ifdef __linux__
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (::sched_getaffinity(0, sizeof mask, &mask) == 0) {
    cpus = static_cast<std::size_t>(CPU_COUNT(&mask));
  }
#endif
  // hardware_concurrency may report 0 when the count is unknown; the floor covers that as well.
  return std::max<std::size_t>(cpus, 2);
}

}  // namespace app::web::http
