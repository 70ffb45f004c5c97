#include "app/base/os/child_start.h"

#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>

#include "app/base/os/descriptors.h"
#include "app/base/os/variant.h"

#if APP_OS_LINUX
#include <sys/prctl.h>
#endif

namespace app::base::os {
namespace {

// How often a watcher looks whether its child is still there, between looks at the lifeline.
constexpr int kWatchPollMs = 100;

// The descriptor limit: no descriptor lies at or above it (unless the limit was lowered after it
// was opened, which this program never does).
int DescriptorCeiling() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur <= static_cast<rlim_t>(INT_MAX)) {
    return static_cast<int>(limit.rlim_cur);
  }
  const long open_max = ::sysconf(_SC_OPEN_MAX);
  if (open_max > 0 && open_max <= INT_MAX) return static_cast<int>(open_max);
#if defined(OPEN_MAX)
  return OPEN_MAX;
#else
  return 1 << 20;
#endif
}

// The process's lifeline: its write end stays open, unused, until the process ends, when the
// kernel closes it and every watcher reads end-of-file. Made on first use; a copy of the process
// made by fork without exec makes its own, since it holds its parent's write end as well.
struct Lifeline {
  pid_t owner = 0;
  int read = -1;
  int error = 0;  // the errno of a pipe that could not be made
};

Lifeline CurrentLifeline() {
  static std::mutex mutex;
  static Lifeline lifeline;
  std::lock_guard lock(mutex);
  const pid_t self = ::getpid();
  if (lifeline.owner != self || lifeline.read < 0) {
    lifeline = Lifeline{.owner = self};
    if (auto ends = portable::MakePipe(false)) {
      lifeline.read = ends->read;
    } else {
      lifeline.error = ends.error();
    }
  }
  return lifeline;
}

// The watcher's life: until its child has gone, or the lifeline ends (then the signal first).
[[noreturn]] void Watch(const ChildPlan& plan, pid_t child, int signal) {
  // Nothing of the parent's stays open here: above all no write end of the lifeline.
  portable::CloseDescriptors(plan, 0, plan.lifeline);
  for (;;) {
    pollfd watch{plan.lifeline, POLLIN, 0};
    const int ready = ::poll(&watch, 1, kWatchPollMs);
    // Reparented: the child has ended (and its pid may be another's soon).
    if (::getppid() != child) ::_exit(0);
    if (ready < 0 && errno != EINTR) ::_exit(1);
    if (ready <= 0) continue;
    if ((watch.revents & POLLNVAL) != 0) ::_exit(1);
    char byte;
    const ssize_t got = ::read(plan.lifeline, &byte, 1);
    if (got == 0) {
      if (::getppid() == child) ::kill(child, signal);
      ::_exit(0);
    }
    if (got < 0 && errno != EINTR && errno != EAGAIN) ::_exit(1);
  }
}

}  // namespace

namespace portable {

std::expected<ChildPlan, int> PlanChild() {
  const Lifeline lifeline = CurrentLifeline();
  if (lifeline.read < 0) return std::unexpected(lifeline.error);
  return ChildPlan{.descriptor_ceiling = DescriptorCeiling(), .lifeline = lifeline.read};
}

void CloseDescriptors(const ChildPlan& plan, int lowest, int keep) {
  // A close for every number up to the limit costs about 0.4 s at a limit of a million. poll
  // tells which descriptors of a batch are open in one call (POLLNVAL: not open), so only those
  // are closed; a batch poll refuses is closed number by number.
  constexpr int kBatch = 256;
  pollfd batch[kBatch];
  for (int first = lowest; first < plan.descriptor_ceiling; first += kBatch) {
    const int count = std::min(kBatch, plan.descriptor_ceiling - first);
    for (int i = 0; i < count; ++i) batch[i] = pollfd{first + i, 0, 0};
    int ready;
    do {
      ready = ::poll(batch, static_cast<nfds_t>(count), 0);
    } while (ready < 0 && errno == EINTR);
    for (int i = 0; i < count; ++i) {
      const bool open = ready < 0 || (batch[i].revents & POLLNVAL) == 0;
      if (open && batch[i].fd != keep) ::close(batch[i].fd);
    }
  }
}

int DieWithParent(const ChildPlan& plan, pid_t parent, int signal) {
  if (::getppid() != parent) return ESRCH;
  if (plan.lifeline < 0) return EBADF;
  const pid_t child = ::getpid();
  const pid_t watcher = ::fork();
  if (watcher < 0) return errno;
  if (watcher == 0) Watch(plan, child, signal);
  // A parent that ended before the watcher's first look is seen by it all the same: its end of
  // the lifeline is closed, and the only other one left is this process's, which exec closes.
  return 0;
}

}  // namespace portable

#if APP_OS_LINUX

std::expected<ChildPlan, int> PlanChild() {
  return ChildPlan{.descriptor_ceiling = DescriptorCeiling(), .lifeline = -1};
}

void CloseDescriptors(const ChildPlan& plan, int lowest, int keep) {
  const auto close_range_from = [&](int first, int last) {
    if (first > last) return;
    if (::close_range(static_cast<unsigned>(first), static_cast<unsigned>(last), 0) != 0) {
      // A kernel before 5.9: one at a time.
      for (int fd = first; fd <= last && fd < plan.descriptor_ceiling; ++fd) ::close(fd);
    }
  };
  if (keep < lowest) {
    close_range_from(lowest, INT_MAX);
    return;
  }
  close_range_from(lowest, keep - 1);
  close_range_from(keep + 1, INT_MAX);
}

int DieWithParent(const ChildPlan&, pid_t parent, int signal) {
  if (::prctl(PR_SET_PDEATHSIG, signal) != 0) return errno;
  // A parent that ended before the line above is no longer the parent: no signal will come.
  if (::getppid() != parent) return ESRCH;
  return 0;
}

#else

std::expected<ChildPlan, int> PlanChild() { return portable::PlanChild(); }

void CloseDescriptors(const ChildPlan& plan, int lowest, int keep) {
  portable::CloseDescriptors(plan, lowest, keep);
}

int DieWithParent(const ChildPlan& plan, pid_t parent, int signal) {
  return portable::DieWithParent(plan, parent, signal);
}

#endif

}  // namespace app::base::os
