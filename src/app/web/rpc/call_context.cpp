#include "app/web/rpc/call_context.h"

namespace app::web::rpc {

void CallContext::Cancel() {
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  changed_.notify_all();
}

bool CallContext::IsCancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

bool CallContext::WaitFor(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return cancelled_; });
}

void CallContext::Wait() const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return cancelled_; });
}

}  // namespace app::web::rpc
