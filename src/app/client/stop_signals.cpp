/*
 * Turns SIGINT, SIGTERM and SIGHUP into state that normal code can query or poll. The handler
 * shares first_signal and the pipe with the functions below, and nothing here empties the pipe, so
 * one stop request ends later waits as well.
 */
#include "app/client/stop_signals.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include "app/base/fs.h"
#include "app/base/os/descriptors.h"

namespace app::client {
namespace {

std::atomic<int> first_signal{0};
int pipe_fds[2] = {-1, -1};

// Async-signal-safe only: an atomic exchange and a write to a non-blocking pipe.
void OnStopSignal(int signal_number) {
  // The handler may run between a failed call and the reading of its errno.
  const int saved_errno = errno;
  int expected = 0;
  // Succeeds only from 0, so SIGINT followed by SIGTERM still reports SIGINT.
  first_signal.compare_exchange_strong(expected, signal_number);
  const char byte = 1;
  // A full pipe makes the write fail, which is harmless: it is readable already.
  [[maybe_unused]] ssize_t written = ::write(pipe_fds[1], &byte, 1);
  errno = saved_errno;
}

}  // namespace

Error InstallStopSignals() {
  if (pipe_fds[0] >= 0) return {};
  auto ends = base::os::MakePipe(/*nonblocking=*/true);
  if (!ends) return Error::New("pipe: " + base::fs::ErrnoReason(ends.error()));
  // Set before the handlers are installed, since they write to it.
  pipe_fds[0] = ends->read;
  pipe_fds[1] = ends->write;
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  // Restarts interrupted calls such as read; poll still returns EINTR.
  action.sa_flags = SA_RESTART;
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    if (::sigaction(signal_number, &action, nullptr) != 0) {
      return Error::New("sigaction: " + base::fs::ErrnoReason(errno));
    }
  }
  return {};
}

bool StopRequested() { return first_signal.load() != 0; }

int StopSignalNumber() { return first_signal.load(); }

int StopFd() { return pipe_fds[0]; }

}  // namespace app::client
