// Runs a piece of a test in a forked child process (to drop privileges or limits without touching
// the test process) and collects what it reports. Test-only.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace test_support {

struct ChildRun {
  int status = 0;      // as waitpid gives it
  std::string output;  // what the body returned
};

// Forks; the child runs `body` (which returns its report as text, or ends itself with _exit(N)
// to say why it could not run), writes the report to the parent and exits 0. The parent waits.
template <class Body>
ChildRun RunInChild(Body body) {
  ChildRun run;
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {-1, "pipe failed"};
  const pid_t child = ::fork();
  if (child < 0) return {-1, "fork failed"};
  if (child == 0) {
    ::close(pipe_fds[0]);
    const std::string out = body();
    if (::write(pipe_fds[1], out.data(), out.size()) != static_cast<ssize_t>(out.size())) {
      ::_exit(120);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
    run.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  ::waitpid(child, &run.status, 0);
  return run;
}

}  // namespace test_support
