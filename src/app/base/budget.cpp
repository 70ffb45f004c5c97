/*
 * Acquire draws a ticket and sleeps until its turn comes and its units fit; the returned Hold
 * gives them back on destruction.
 */
#include "app/base/budget.h"

#include <algorithm>
#include <utility>

namespace app::base {

Budget::Hold::Hold(Hold&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), units_(other.units_) {}

Budget::Hold::~Hold() {
  if (budget_ != nullptr) budget_->release(units_);
}

Budget::Hold Budget::Acquire(std::uint64_t units) {
  MutexLock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  lock.Wait(changed_, [&]() REQUIRES(mutex_) {
    // An oversized request can push held_ past limit_; with limit 10 and held 15, min makes the
    // room 0 instead of wrapping.
    return ticket == serving_ && (holders_ == 0 || units <= limit_ - std::min(held_, limit_));
  });
  held_ += units;
  ++holders_;
  ++serving_;
  // The next in line may fit as well.
  changed_.notify_all();
  return Hold(this, units);
}

std::uint64_t Budget::Held() const {
  MutexLock lock(mutex_);
  return held_;
}

std::uint64_t Budget::Waiting() const {
  MutexLock lock(mutex_);
  return next_ticket_ - serving_;
}

void Budget::release(std::uint64_t units) {
  {
    MutexLock lock(mutex_);
    held_ -= units;
    --holders_;
  }
  // Wakes all, since only the waiter whose ticket is being served can proceed.
  changed_.notify_all();
}

}  // namespace app::base
