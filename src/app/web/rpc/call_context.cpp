/*
 * Keeps a one-way cancellation state: reason_ leaves kNone once and never returns. Cancel and
 * OnCancel decide under the same mutex, so each callback runs once, either from Cancel's list or
 * directly in OnCancel.
 */
#include "app/web/rpc/call_context.h"

#include <utility>

namespace app::web::rpc {

void CallContext::Cancel(CancelReason reason) {
  std::vector<std::function<void()>> callbacks;
  {
    base::MutexLock lock(mutex_);
    if (reason_ != CancelReason::kNone) return;
    // kNone means still running, so storing it would leave the waiters' predicates false after the
    // wake-up.
    reason_ = reason == CancelReason::kNone ? CancelReason::kClientGone : reason;
    // Taken out under the lock but run after it is released, so a callback may call this context's
    // methods without deadlocking.
    callbacks.swap(on_cancel_);
  }
  changed_.notify_all();
  stop_.request_stop();
  for (auto& callback : callbacks) callback();
}

bool CallContext::IsCancelled() const {
  base::MutexLock lock(mutex_);
  return reason_ != CancelReason::kNone;
}

CancelReason CallContext::Reason() const {
  base::MutexLock lock(mutex_);
  return reason_;
}

bool CallContext::WaitFor(std::chrono::nanoseconds timeout) const {
  base::MutexLock lock(mutex_);
  return lock.WaitFor(changed_, timeout,
                      [this]() REQUIRES(mutex_) { return reason_ != CancelReason::kNone; });
}

void CallContext::Wait() const {
  base::MutexLock lock(mutex_);
  lock.Wait(changed_, [this]() REQUIRES(mutex_) { return reason_ != CancelReason::kNone; });
}

void CallContext::OnCancel(std::function<void()> callback) {
  {
    base::MutexLock lock(mutex_);
    if (reason_ == CancelReason::kNone) {
      on_cancel_.push_back(std::move(callback));
      return;
    }
  }
  callback();
}

}  // namespace app::web::rpc
