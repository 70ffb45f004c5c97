// Bounded waits on a descriptor. A wait is cut into short slices; between slices it looks at the
// stop pipe and asks whether the service is still alive, so a long silence is fine while the
// service runs, and a stop request or the service's death ends the wait at once. Not shared
// between threads.
#pragma once

#include <chrono>
#include <functional>

#include "app/base/error.h"

namespace app::client {

using Clock = std::chrono::steady_clock;

// What a wait watches besides its own descriptor.
struct WaitPolicy {
  // Readable once a stop was requested: the wait ends with errorInterrupted. -1: not watched.
  int stop_fd = -1;
  // The longest silence accepted; zero: no limit while check_alive finds nothing wrong.
  std::chrono::milliseconds idle_limit{30000};
  // Asked between slices; an error ends the wait with it (the service has died).
  std::function<Error()> check_alive;
};

// Waits until `fd` reports one of `events` (poll flags; errors and hang-ups count as ready).
// Fails with errorInterrupted, the error of check_alive, or a time-out naming `what`.
Error WaitFor(int fd, short events, const WaitPolicy& policy, std::string_view what);

// Sleeps for `duration` unless a stop is requested first (then errorInterrupted).
Error Pause(std::chrono::milliseconds duration, int stop_fd);

}  // namespace app::client
