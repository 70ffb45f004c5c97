/*
 * Blocks on a descriptor or on time alone while staying open to a stop request. WaitFor polls in
 * slices so that it can ask about the service's health in between; Pause needs no slices, as it
 * watches only the stop descriptor. Both measure against a steady clock, so interrupted polls do
 * not lengthen the wait.
 */
#include "app/client/wait.h"

#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "app/base/fs.h"
#include "app/client/errors.h"

namespace app::client {
namespace {

// The longest a wait goes without looking at the service's health.
constexpr std::chrono::milliseconds kSlice{250};

bool StopPipeReady(const pollfd& entry) { return entry.fd >= 0 && entry.revents != 0; }

}  // namespace

Error WaitFor(int fd, short events, const WaitPolicy& policy, std::string_view what) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  const Clock::time_point start = Clock::now();
  for (;;) {
    milliseconds slice = kSlice;
    if (policy.idle_limit.count() > 0) {
      const auto left = policy.idle_limit - duration_cast<milliseconds>(Clock::now() - start);
      if (left.count() <= 0) {
        return Error::New(fmt::format("no answer from the service within {} s while {}",
                                      policy.idle_limit.count() / 1000.0, what));
      }
      // The last slice shrinks to fit: a limit of 600 ms gives waits of about 250, 250 and 100 ms.
      slice = std::min(slice, left);
    }
    pollfd entries[2] = {{.fd = fd, .events = events, .revents = 0},
                         {.fd = policy.stop_fd, .events = POLLIN, .revents = 0}};
    const int ready = ::poll(entries, policy.stop_fd >= 0 ? 2 : 1, static_cast<int>(slice.count()));
    if (ready < 0 && errno != EINTR) return Error::New("poll: " + base::fs::ErrnoReason(errno));
    // Checked first, so a stop request wins when both descriptors are ready.
    if (ready > 0 && policy.stop_fd >= 0 && StopPipeReady(entries[1])) return errorInterrupted;
    if (ready > 0 && entries[0].revents != 0) return {};
    // Reached only when `fd` has nothing to report, so data that a dead service left behind is
    // still read first.
    if (policy.check_alive) {
      if (Error error = policy.check_alive()) return error;
    }
  }
}

Error Pause(std::chrono::milliseconds duration, int stop_fd) {
  const Clock::time_point end = Clock::now() + duration;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    // A zero duration returns here without looking at the stop descriptor.
    if (left.count() <= 0) return {};
    pollfd entry{.fd = stop_fd, .events = POLLIN, .revents = 0};
    // A negative descriptor is skipped by poll, which then only sleeps.
    if (::poll(&entry, 1, static_cast<int>(left.count())) > 0 && stop_fd >= 0) {
      return errorInterrupted;
    }
  }
}

}  // namespace app::client
