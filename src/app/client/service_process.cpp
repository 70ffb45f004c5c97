/*
 * Starts the service, finds out when it is ready and ends it. Start picks a port, forks through
 * Spawn and hands the child and its output file to a ServiceProcess, then alternates a liveness
 * check with a GET /info probe until one of them settles the matter. Liveness checks and both ways
 * of stopping go through Reap, which records the child's end in ended_. From then on the pid is
 * neither signalled nor waited for, since the system may give it to another process.
 */
#include "app/client/service_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include "app/base/fs.h"
#include "app/base/os/child_start.h"
#include "app/base/os/descriptors.h"
#include "app/base/os/signal_name.h"
#include "app/client/errors.h"
#include "app/client/http_client.h"
#include "app/client/wait.h"

namespace app::client {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kProbeLimit{1000};
constexpr milliseconds kProbePause{50};
// Tries in total, the first included.
constexpr int kPortAttempts = 4;

Error ErrnoFailure(std::string_view op) {
  return Error::New(fmt::format("{}: {}", op, base::fs::ErrnoReason(errno)));
}

// Forks and execs the service. Between fork and exec the child makes only async-signal-safe
// calls: everything it needs is prepared before the fork.
std::expected<pid_t, Error> Spawn(const std::vector<std::string>& args, int output_fd) {
  // The pointers lead into the strings of args, which must outlive the execv. The array is built
  // here because allocating memory is not async-signal-safe.
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // The watch of the parent's death is set up before the fork too (portable: its lifeline pipe).
  const auto plan = base::os::PlanChild();
  if (!plan) return std::unexpected(Error::New("pipe: " + base::fs::ErrnoReason(plan.error())));
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0) return std::unexpected(ErrnoFailure("open /dev/null"));
  // Taken before the fork, so the child knows its original parent even if the client dies at once.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(null_fd);
    return std::unexpected(ErrnoFailure("fork"));
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    // The service stops cleanly should the client die without stopping it; a client that died
    // already is not waiting for it.
    if (base::os::DieWithParent(*plan, parent, SIGTERM) == ESRCH) ::_exit(127);
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(output_fd, STDOUT_FILENO);
    ::dup2(output_fd, STDERR_FILENO);
    // The client's own handlers and ignored signals are not the service's business.
    sigset_t none;
    // The signal mask and ignored signals survive execv. A service that began with SIGTERM blocked
    // or ignored would not react to the polite stop and would have to be killed.
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int signal_number : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) ::signal(signal_number, SIG_DFL);
    ::execv(argv[0], argv.data());
    // Reached only when execv fails. Stderr is the output file by now, so Start finds this line
    // through OutputTail and reports it along with "exited with status 127".
    static constexpr char kFailed[] = "imgc: cannot run the service executable\n";
    [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, kFailed, sizeof kFailed - 1);
    ::_exit(127);
  }
  ::close(null_fd);
  return pid;
}

}  // namespace

std::string DescribeWaitStatus(int wait_status) {
  if (WIFEXITED(wait_status)) return fmt::format("exited with status {}", WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    // The name comes without its SIG prefix; a signal without a name is shown by number.
    const std::string_view name = base::os::SignalName(WTERMSIG(wait_status));
    return !name.empty() ? fmt::format("killed by SIG{}", name)
                         : fmt::format("killed by signal {}", WTERMSIG(wait_status));
  }
  return "ended";
}

std::expected<std::uint16_t, Error> FreeLoopbackPort() {
  const auto made = base::os::MakeSocket(AF_INET, SOCK_STREAM, /*nonblocking=*/false);
  if (!made) {
    return std::unexpected(Error::New("socket: " + base::fs::ErrnoReason(made.error())));
  }
  const int fd = *made;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port 0 lets the kernel choose a free port, and getsockname reads the choice back. The socket
  // is closed before returning so that the service can bind the port; another process may take it
  // in between, which is why Start retries.
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // Built before the close, which could overwrite errno.
    Error error = ErrnoFailure("finding a free port");
    ::close(fd);
    return std::unexpected(error);
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

ServiceProcess::ServiceProcess(pid_t pid, int output_fd, std::uint16_t port)
    : pid_(pid), output_fd_(output_fd), port_(port) {}

ServiceProcess::~ServiceProcess() {
  Stop();
  ::close(output_fd_);
}

std::expected<std::unique_ptr<ServiceProcess>, Error> ServiceProcess::Start(
    const ServiceCommand& command, milliseconds ready_limit, int stop_fd) {
  if (::access(command.core_path.c_str(), X_OK) != 0) {
    return std::unexpected(Error::New(fmt::format(
        "cannot run the service {}: {}", command.core_path, base::fs::ErrnoReason(errno))));
  }
  // Each attempt gets a new port and a new output file, so the text searched for "in use" comes
  // from this attempt alone.
  for (int attempt = 1;; ++attempt) {
    auto port = FreeLoopbackPort();
    if (!port) return std::unexpected(port.error());
    const auto output = base::os::AnonymousFile("core-output");
    if (!output) {
      return std::unexpected(
          Error::New("anonymous file: " + base::fs::ErrnoReason(output.error())));
    }
    const int output_fd = *output;
    auto pid = Spawn({command.core_path, fmt::format("-port={}", *port),
                      "-binDir=" + command.bin_dir, "-cacheDir=" + command.cache_dir},
                     output_fd);
    // No ServiceProcess owns the descriptor yet, so it is closed by hand.
    if (!pid) {
      ::close(output_fd);
      return std::unexpected(pid.error());
    }
    // From here on the object owns the child and the descriptor: each return with an error, and
    // the break to a new attempt, stops the child and closes the file.
    std::unique_ptr<ServiceProcess> service(new ServiceProcess(*pid, output_fd, *port));

    // The limit counts per attempt, so retries can make the whole start take longer than
    // ready_limit.
    const Clock::time_point deadline = Clock::now() + ready_limit;
    for (;;) {
      if (Error died = service->CheckAlive()) {
        const std::string output = service->OutputTail();
        // Leaves only the inner loop; the next attempt then picks another port.
        if (attempt < kPortAttempts && output.find("in use") != std::string::npos) break;
        return std::unexpected(
            Error::New(fmt::format("the service {} before it was ready{}{}", died.Text(),
                                   output.empty() ? "" : ":\n", output)));
      }
      auto answer = HttpGet(*port, "/info", kProbeLimit, stop_fd);
      if (answer && answer->status == 200) return service;
      // Other failed probes, and answers other than 200, just mean that it is not ready yet.
      if (!answer && answer.error() == errorInterrupted) return std::unexpected(errorInterrupted);
      if (Clock::now() >= deadline) {
        return std::unexpected(Error::New(fmt::format(
            "the service did not answer GET /info within {} s", ready_limit.count() / 1000.0)));
      }
      if (Error error = Pause(kProbePause, stop_fd)) return std::unexpected(error);
    }
  }
}

// With `block` false this only looks: waitpid returns 0 while the child runs, and ended_ stays
// false. The status can be collected only once, so it is kept for later calls.
bool ServiceProcess::Reap(bool block) {
  if (ended_) return true;
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == pid_) {
    ended_ = true;
    wait_status_ = status;
  } else if (got < 0) {
    ended_ = true;  // not our child any more: nothing left to wait for
  }
  return ended_;
}

Error ServiceProcess::CheckAlive() {
  if (!Reap(false)) return {};
  return Error::New(DescribeWaitStatus(wait_status_));
}

void ServiceProcess::RequestStop() {
  // A child that has ended but is not reaped keeps its pid, so after this check the signal cannot
  // reach a stranger.
  if (!Reap(false)) ::kill(pid_, SIGTERM);
}

// May be called again, as the destructor does after an explicit Stop: the child is then already
// reaped and only the description is returned.
std::string ServiceProcess::Stop(milliseconds limit) {
  if (!Reap(false)) {
    ::kill(pid_, SIGTERM);
    // The pauses below watch no stop descriptor, so a stop request does not cut short the time the
    // service has to finish.
    const Clock::time_point deadline = Clock::now() + limit;
    while (!Reap(false) && Clock::now() < deadline) Pause(milliseconds(20), -1);
    if (!Reap(false)) {
      ::kill(pid_, SIGKILL);
      // SIGKILL cannot be caught, so this waits without a limit and leaves no zombie.
      Reap(true);
    }
  }
  return DescribeWaitStatus(wait_status_);
}

std::string ServiceProcess::OutputTail(std::size_t max_bytes) const {
  struct stat info {};
  if (::fstat(output_fd_, &info) != 0) return {};
  const auto size = static_cast<std::size_t>(info.st_size);
  // With 5000 bytes written and max_bytes 2000, reading starts at 3000.
  const std::size_t from = size > max_bytes ? size - max_bytes : 0;
  std::string text(size - from, '\0');
  // The child writes through the same open file and shares its offset; pread leaves that offset
  // alone, where a seek would move the child's next write.
  const ssize_t got = ::pread(output_fd_, text.data(), text.size(), static_cast<off_t>(from));
  text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return text;
}

}  // namespace app::client
