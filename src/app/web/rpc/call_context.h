// The context of one RPC call: it is cancelled when the client goes away (EOF or reset on the
// socket, a failed write) and lets the call's own thread wait for that. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace app::web::rpc {

class CallContext {
 public:
  // Marks the call as ended by its client and wakes every waiter. Idempotent.
  void Cancel();
  bool IsCancelled() const;
  // Waits at most `timeout`; returns true when the call was cancelled (before or during the wait).
  bool WaitFor(std::chrono::nanoseconds timeout) const;
  // Waits until the call is cancelled.
  void Wait() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool cancelled_ = false;  // guarded by mutex_
};

}  // namespace app::web::rpc
