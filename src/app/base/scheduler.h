// Short tasks run at chosen times on one thread of its own: periodic sends (stream ticks, scan
// progress) without a thread per call. A task must not block; it may schedule further tasks. A
// task that throws is logged and the thread goes on.
// Thread-safety: At may be called from any thread, tasks included. The destructor drops the tasks
// not yet due and waits for a running one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <thread>

#include "app/base/mutex.h"

namespace app::base {

class Scheduler {
 public:
  using Clock = std::chrono::steady_clock;

  Scheduler();  // starts the thread; throws std::system_error when it cannot
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Runs `task` once at `when` (at once when that has passed); tasks due at the same time run in
  // the order they were scheduled. False (nothing scheduled) when there is no memory for it.
  bool At(Clock::time_point when, std::function<void()> task) EXCLUDES(mutex_);

 private:
  void Run() EXCLUDES(mutex_);

  Mutex mutex_;
  std::condition_variable changed_;
  std::multimap<Clock::time_point, std::function<void()>> tasks_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace app::base
