// A bounded pool of worker threads for work that may block (RPC calls, file opens, thumbnails):
// threads start as work arrives, up to a maximum, and end after a while without work; work waits
// in a queue of bounded length. Post never blocks and never throws.
// Thread-safety: every member may be called from any thread. The destructor refuses new work and
// waits for the queued and running work to end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace app::base {

class WorkPool {
 public:
  // `name` appears in the log line of work that throws.
  WorkPool(std::string name, std::size_t max_threads, std::size_t max_queued,
           std::chrono::milliseconds idle_exit = std::chrono::seconds(10));
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Queues `work`; false (and nothing queued) when the queue is full, the pool is closing, or no
  // thread runs and none could be started. Work that throws is logged and the thread goes on.
  bool Post(std::function<void()> work);

  // Threads alive now (for tests and benchmarks).
  std::size_t Threads() const;
  // Work queued and not yet taken by a thread.
  std::size_t Queued() const;

 private:
  void Run();

  const std::string name_;
  const std::size_t max_threads_;
  const std::size_t max_queued_;
  const std::chrono::milliseconds idle_exit_;

  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable all_ended_;
  std::deque<std::function<void()>> queue_;  // guarded by mutex_
  std::size_t threads_ = 0;                  // guarded by mutex_
  std::size_t idle_ = 0;                     // guarded by mutex_: threads waiting for work
  bool closing_ = false;                     // guarded by mutex_
};

}  // namespace app::base
