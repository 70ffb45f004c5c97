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
#include <string>

#include "app/base/mutex.h"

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
  bool Post(std::function<void()> work) EXCLUDES(mutex_);

  // Threads alive now (for tests and benchmarks).
  std::size_t Threads() const;
  // Work queued and not yet taken by a thread.
  std::size_t Queued() const;

 private:
  void Run() EXCLUDES(mutex_);

  const std::string name_;
  const std::size_t max_threads_;
  const std::size_t max_queued_;
  const std::chrono::milliseconds idle_exit_;

  mutable Mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable all_ended_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mutex_);
  std::size_t threads_ GUARDED_BY(mutex_) = 0;
  std::size_t idle_ GUARDED_BY(mutex_) = 0;  // threads waiting for work
  bool closing_ GUARDED_BY(mutex_) = false;
};

}  // namespace app::base
