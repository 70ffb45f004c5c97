// The context of one RPC call: it ends (is cancelled) when the client goes away (EOF or reset on
// the socket, a failed write), when the call's deadline passes, or when the service stops. Work on
// the call's behalf learns of it by asking, by waiting, by a stop token, or by a callback.
// Thread-safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <vector>

#include "app/base/mutex.h"
#include "app/base/stop_token.h"

namespace app::web::rpc {

// Why a call ended before its handler finished it.
enum class CancelReason { kNone, kClientGone, kDeadline, kStopping };

class CallContext {
 public:
  // Ends the call for `reason` (the first reason given stays), wakes every waiter, requests stop
  // on the call's token and runs the OnCancel callbacks on this thread. Idempotent.
  void Cancel(CancelReason reason = CancelReason::kClientGone);
  bool IsCancelled() const;
  CancelReason Reason() const;
  // Waits at most `timeout`; returns true when the call was cancelled (before or during the wait).
  bool WaitFor(std::chrono::nanoseconds timeout) const;
  // Waits until the call is cancelled.
  void Wait() const;
  // Stops when the call is cancelled: for work (an encoder run) that should end with the call.
  base::StopToken StopToken() const { return stop_.get_token(); }
  // Runs `callback` once when the call is cancelled; at once, on this thread, when it already is.
  // Callbacks must be short and must not block: they run on whichever thread cancels.
  void OnCancel(std::function<void()> callback);

 private:
  mutable base::Mutex mutex_;
  mutable std::condition_variable changed_;
  CancelReason reason_ GUARDED_BY(mutex_) = CancelReason::kNone;
  std::vector<std::function<void()>> on_cancel_ GUARDED_BY(mutex_);
  base::StopSource stop_;
};

}  // namespace app::web::rpc
