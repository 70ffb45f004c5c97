/*
 * Keeps three counters under one mutex: threads claimed, encoders running and compressions
 * expected. Take and Expect raise them and return handles whose destructors lower them again. The
 * handles hold a plain pointer, so a CoreShare must outlive them.
 */
#include "app/encoders/core_share.h"

#include <algorithm>
#include <utility>

#include "app/base/os/cpus.h"

namespace app::encoders {

// The moved-from claim is left with a null share, so its threads are given back once.
CoreShare::Claim::Claim(Claim&& other) noexcept
    : share_(std::exchange(other.share_, nullptr)), threads_(other.threads_) {}

CoreShare::Claim::~Claim() {
  if (share_ != nullptr) share_->release(threads_);
}

CoreShare::Demand::Demand(Demand&& other) noexcept : share_(std::exchange(other.share_, nullptr)) {}

CoreShare::Demand::~Demand() {
  if (share_ != nullptr) share_->endDemand();
}

CoreShare::CoreShare(unsigned cores) : cores_(std::max(cores, 1u)) {}

unsigned CoreShare::threadsLocked() const {
  const unsigned sharers = std::max(expected_, children_ + 1);
  const unsigned fair = std::max(cores_ / sharers, 1u);
  // Claims can exceed the cores, and the unsigned subtraction would then wrap. With 8 cores and
  // two demands, two encoders get 4 threads each; a third finds none free and gets 1, making 9
  // claimed.
  const unsigned free = cores_ > claimed_ ? cores_ - claimed_ : 0;
  return std::max(std::min(fair, free), 1u);
}

unsigned CoreShare::ThreadsNow() const {
  base::MutexLock lock(mutex_);
  return threadsLocked();
}

CoreShare::Claim CoreShare::Take(unsigned fixed) {
  base::MutexLock lock(mutex_);
  // Computed before children_ goes up, because threadsLocked already counts the newcomer. A fixed
  // count is claimed whole, even beyond the free cores.
  const unsigned threads = fixed > 0 ? fixed : threadsLocked();
  claimed_ += threads;
  ++children_;
  return Claim(this, threads);
}

CoreShare::Demand CoreShare::Expect() {
  base::MutexLock lock(mutex_);
  ++expected_;
  return Demand(this);
}

unsigned CoreShare::Claimed() const {
  base::MutexLock lock(mutex_);
  return claimed_;
}

void CoreShare::release(unsigned threads) {
  base::MutexLock lock(mutex_);
  claimed_ -= threads;
  --children_;
}

void CoreShare::endDemand() {
  base::MutexLock lock(mutex_);
  --expected_;
}

CoreShare& EncoderCores() {
  static CoreShare share(static_cast<unsigned>(base::os::UsableCpus()));
  return share;
}

}  // namespace app::encoders
