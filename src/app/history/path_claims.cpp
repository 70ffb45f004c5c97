#include "app/history/path_claims.h"

#include <utility>

namespace app::history {

PathClaims::Claim::Claim(Claim&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), path_(std::move(other.path_)) {}

PathClaims::Claim::~Claim() {
  if (owner_ != nullptr) owner_->Release(path_);
}

PathClaims::Claim PathClaims::Take(const std::string& path) {
  std::unique_lock lock(mutex_);
  released_.wait(lock, [&] { return !held_.contains(path); });
  held_.insert(path);
  return Claim(this, path);
}

bool PathClaims::Held(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return held_.contains(path);
}

void PathClaims::Release(const std::string& path) {
  {
    std::lock_guard lock(mutex_);
    held_.erase(path);
  }
  released_.notify_all();
}

}  // namespace app::history
