// The io loops of the HTTP server, one Asio loop per io thread. A connection stays on the loop
// it was accepted into, so every step of it runs on that loop's thread: no io thread hands a
// connection's work to another, and a loop wakes only for its own connections (and for the work
// that pools post back to them).
// Thread-safety: Use and Next belong to the server's start and the listener's accept chain;
// Stop may be called from any thread; the loops are Asio's (post to them from any thread).
#pragma once

// clang-format off
#include <utility>  // before Boost: Asio needs std::exchange under C++20 and later
// clang-format on

#include <boost/asio.hpp>
#include <cstddef>
#include <memory>
#include <vector>

namespace app::web::http {

class IoLoops {
 public:
  // `count` loops (at least one), each to be run by one thread.
  explicit IoLoops(std::size_t count);

  std::size_t size() const { return loops_.size(); }
  boost::asio::io_context& at(std::size_t index) { return *loops_[index]; }

  // New connections go to the first `count` loops, those that got a thread, in turn.
  void Use(std::size_t count);
  boost::asio::io_context& Next();

  // Ends every loop's run, whether or not work is left.
  void Stop();

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::size_t used_ = 1;
  std::size_t next_ = 0;
};

// The number of io threads for this process: the CPUs it may run on (its affinity mask, as set by
// taskset or a cpuset), at least two.
std::size_t IoThreadCount();

}  // namespace app::web::http
