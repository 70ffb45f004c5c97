/*
 * Keeps pending tasks in a multimap sorted by due time; At inserts under the mutex, and Run, on
 * the scheduler's thread, takes out the earliest and calls it unlocked.
 */
#include "app/base/scheduler.h"

#include <fmt/format.h>

#include <exception>

#include "app/base/escaped.h"

namespace app::base {

// thread_ is declared last, so the members Run uses exist before it starts.
Scheduler::Scheduler() : thread_([this] { Run(); }) {}

Scheduler::~Scheduler() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

bool Scheduler::At(Clock::time_point when, std::function<void()> task) {
  bool first;
  {
    MutexLock lock(mutex_);
    try {
      auto placed = tasks_.emplace(when, std::move(task));
      // Only a new earliest task shortens the thread's wait; others need no wake-up.
      first = placed == tasks_.begin();
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  if (first) changed_.notify_one();
  return true;
}

void Scheduler::Run() {
  MutexLock lock(mutex_);
  while (!stopping_) {
    if (tasks_.empty()) {
      lock.Wait(changed_);
      continue;
    }
    auto next = tasks_.begin();
    if (next->first > Clock::now()) {
      lock.WaitUntil(changed_, next->first);
      continue;
    }
    std::function<void()> task = std::move(next->second);
    tasks_.erase(next);
    // Unlocked so that the task can call At, which takes the same mutex.
    lock.Unlock();
    try {
      task();
    } catch (...) {
      LogEscaped("scheduler", "task failed", std::current_exception());
    }
    // Destroys the captures before relocking, since their destructors may run arbitrary code.
    task = nullptr;
    lock.Lock();
  }
}

}  // namespace app::base
