#include "app/base/work_pool.h"

#include <fmt/format.h>

#include <exception>
#include <system_error>
#include <thread>

#include "app/base/escaped.h"
#include "app/base/logger.h"

namespace app::base {

WorkPool::WorkPool(std::string name, std::size_t max_threads, std::size_t max_queued,
                   std::chrono::milliseconds idle_exit)
    : name_(std::move(name)),
      max_threads_(std::max<std::size_t>(max_threads, 1)),
      max_queued_(max_queued),
      idle_exit_(idle_exit) {}

WorkPool::~WorkPool() {
  MutexLock lock(mutex_);
  closing_ = true;
  work_ready_.notify_all();
  lock.Wait(all_ended_, [this]() REQUIRES(mutex_) { return threads_ == 0; });
}

bool WorkPool::Post(std::function<void()> work) {
  MutexLock lock(mutex_);
  if (closing_ || queue_.size() >= max_queued_) return false;
  try {
    queue_.push_back(std::move(work));
  } catch (const std::bad_alloc&) {
    return false;  // no memory for the queue entry: as full
  }
  // A waiting thread takes it; otherwise one more thread, while the pool may grow.
  if (idle_ > queue_.size() - 1) {
    work_ready_.notify_one();
    return true;
  }
  if (threads_ < max_threads_) {
    try {
      std::thread([this] { Run(); }).detach();
      ++threads_;
    } catch (const std::exception& failure) {
      // Out of threads (or of memory for one): the running ones take the work in turn; with none,
      // it cannot run.
      if (threads_ == 0) {
        queue_.pop_back();
        log::Error(fmt::format("{}: cannot start a thread: {}", name_, ExceptionText(failure)));
        return false;
      }
    }
  }
  return true;
}

std::size_t WorkPool::Threads() const {
  MutexLock lock(mutex_);
  return threads_;
}

std::size_t WorkPool::Queued() const {
  MutexLock lock(mutex_);
  return queue_.size();
}

void WorkPool::Run() {
  MutexLock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (closing_) break;
      ++idle_;
      bool woke = lock.WaitFor(work_ready_, idle_exit_,
                               [this]() REQUIRES(mutex_) { return !queue_.empty() || closing_; });
      --idle_;
      if (!woke) break;  // idle long enough: this thread ends
      continue;
    }
    std::function<void()> work = std::move(queue_.front());
    queue_.pop_front();
    lock.Unlock();
    try {
      work();
    } catch (...) {
      LogEscaped(name_, "work failed", std::current_exception());
    }
    work = nullptr;  // its captures go before the lock is taken again
    lock.Lock();
  }
  --threads_;
  if (threads_ == 0) all_ended_.notify_all();
}

}  // namespace app::base
