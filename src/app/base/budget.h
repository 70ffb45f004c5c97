// A budget of units (bytes of memory, say) shared by work that runs at once: a share is taken
// before the work and given back after it, and a request waits until it fits. Requests are
// served in the order they came, so a large one is never overtaken for ever by a stream of small
// ones; a request larger than the whole budget waits until nothing is held, then runs alone.
// Thread-safety: every member may be called from any thread; a Hold may end on any thread.
#pragma once

#include <condition_variable>
#include <cstdint>

#include "app/base/mutex.h"

namespace app::base {

class Budget {
 public:
  // A share of the budget, given back when destroyed.
  class Hold {
   public:
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    ~Hold();
    std::uint64_t Units() const { return units_; }

   private:
    friend class Budget;
    Hold(Budget* budget, std::uint64_t units) : budget_(budget), units_(units) {}
    Budget* budget_;
    std::uint64_t units_;
  };

  explicit Budget(std::uint64_t limit) : limit_(limit) {}
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // Waits until `units` fit beside what is held (or nothing is held) and every earlier request
  // has been served, then takes them.
  Hold Acquire(std::uint64_t units) EXCLUDES(mutex_);

  std::uint64_t Limit() const { return limit_; }
  // Units held now.
  std::uint64_t Held() const;
  // Requests waiting now.
  std::uint64_t Waiting() const;

 private:
  void release(std::uint64_t units) EXCLUDES(mutex_);

  const std::uint64_t limit_;
  mutable Mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t held_ GUARDED_BY(mutex_) = 0;
  std::uint64_t holders_ GUARDED_BY(mutex_) = 0;
  std::uint64_t next_ticket_ GUARDED_BY(mutex_) = 0;  // the number the next request draws
  std::uint64_t serving_ GUARDED_BY(mutex_) = 0;      // the ticket whose turn it is
};

}  // namespace app::base
