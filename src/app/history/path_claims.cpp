/*
 * Makes work on the same path take turns: Take waits until the path is absent from a shared set
 * and adds it, and the Claim's destructor removes it and wakes the waiters.
 */
#include "app/history/path_claims.h"

#include <utility>

namespace app::history {

// The moved-from claim loses its owner, so its destructor releases nothing.
PathClaims::Claim::Claim(Claim&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), path_(std::move(other.path_)) {}

PathClaims::Claim::~Claim() {
  if (owner_ != nullptr) owner_->Release(path_);
}

PathClaims::Claim PathClaims::Take(const std::string& path) {
  base::MutexLock lock(mutex_);
  lock.Wait(released_, [&]() REQUIRES(mutex_) { return !held_.contains(path); });
  held_.insert(path);
  return Claim(this, path);
}

bool PathClaims::Held(const std::string& path) const {
  base::MutexLock lock(mutex_);
  return held_.contains(path);
}

void PathClaims::Release(const std::string& path) {
  {
    base::MutexLock lock(mutex_);
    held_.erase(path);
  }
  // Waiters for different paths share this condition variable; waking just one could pick a thread
  // whose path is still held.
  released_.notify_all();
}

}  // namespace app::history
