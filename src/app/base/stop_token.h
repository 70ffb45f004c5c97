// A stop request shared between the one who may end a piece of work (StopSource) and the work
// itself (StopToken), which asks now and then whether to stop. A token made by default belongs to
// no source and never stops. Our own, so that the build needs no standard-library feature that
// some library still marks experimental (libc++ 17 to 19 hide std::stop_token behind a flag).
// Thread-safety: every member may be called from any thread; a request made on one thread is seen
// by stop_requested on every other, together with what the requester wrote before it.
#pragma once

#include <atomic>
#include <memory>
#include <utility>

namespace app::base {

class StopToken {
 public:
  StopToken() = default;  // no source: never stops

  // True once the source's request_stop has been called.
  bool stop_requested() const noexcept {
    return state_ != nullptr && state_->load(std::memory_order_acquire);
  }

 private:
  friend class StopSource;
  explicit StopToken(std::shared_ptr<const std::atomic<bool>> state) : state_(std::move(state)) {}

  std::shared_ptr<const std::atomic<bool>> state_;
};

// Each source has its own request; its tokens may outlive it and keep what it asked. Neither
// copied nor moved, so a source always has its state.
class StopSource {
 public:
  StopSource() : state_(std::make_shared<std::atomic<bool>>(false)) {}
  StopSource(const StopSource&) = delete;
  StopSource& operator=(const StopSource&) = delete;

  StopToken get_token() const { return StopToken(state_); }
  // Asks every token of this source to stop; true for the call that made the request, false for
  // any later one.
  bool request_stop() noexcept { return !state_->exchange(true, std::memory_order_acq_rel); }
  bool stop_requested() const noexcept { return state_->load(std::memory_order_acquire); }

 private:
  const std::shared_ptr<std::atomic<bool>> state_;
};

}  // namespace app::base
