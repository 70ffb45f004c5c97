#include "app/encoders/child_process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>

#include "app/base/fs.h"
#include "app/base/mutex.h"
#include "app/base/os/child_start.h"
#include "app/base/os/descriptors.h"
#include "app/encoders/core_share.h"

extern char** environ;

namespace app::encoders {
namespace {

using base::fs::UniqueFd;

constexpr std::size_t kReadChunk = std::size_t{64} * 1024;

// The children running now, and whether the service stops.
struct Children {
  base::Mutex mutex;
  std::set<pid_t> running GUARDED_BY(mutex);
  bool stopping GUARDED_BY(mutex) = false;
};

Children& RunningChildren() {
  static Children children;
  return children;
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// Both ends close-on-exec, so a child started concurrently by another thread never keeps them
// past its exec (an inherited write end would keep this call's reader from seeing end-of-file);
// every child also closes all it inherited, which covers the moment between the portable
// version's pipe and its fcntl.
int MakePipe(Pipe& pipe) {
  auto ends = base::os::MakePipe(/*nonblocking=*/false);
  if (!ends) return ends.error();
  pipe.read.Reset(ends->read);
  pipe.write.Reset(ends->write);
  return 0;
}

int WaitForExit(pid_t pid, int& status) {
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Waits for the child to end, looking at `stop` at least every kStopPollInterval: a child that has
// closed its outputs may still take its time to exit. Returns 0, the errno of a failed wait, or
// ECANCELED once `stop` is triggered (the child is then still to be reaped).
int WaitForExitOrStop(pid_t pid, int& status, const base::StopToken& stop) {
  // Most children are gone the moment their outputs close: the first looks come quickly.
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return 0;
    if (done < 0 && errno != EINTR) return errno;
    if (stop.stop_requested()) return ECANCELED;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, kStopPollInterval);
  }
}

// A started child, registered for StopAllChildren until reaped. Wait() reaps it; if a call leaves
// early without waiting, the destructor kills and reaps it so that no zombie or orphan stays.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {
    Children& children = RunningChildren();
    base::MutexLock lock(children.mutex);
    children.running.insert(pid_);
    // A stop that came between the start and here has missed this child.
    if (children.stopping) ::kill(pid_, SIGKILL);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      WaitForExit(pid_, status);
    }
    Children& children = RunningChildren();
    base::MutexLock lock(children.mutex);
    children.running.erase(pid_);
  }

  // The wait status, or the errno of a failed wait; ECANCELED when `stop` came first (the
  // destructor then kills and reaps the child).
  int Wait(int& status, const base::StopToken& stop) {
    const int result = WaitForExitOrStop(pid_, status, stop);
    reaped_ = result != ECANCELED;
    return result;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

// Reads both pipes until each reports end-of-file, whichever the child fills first, so a child
// that writes megabytes to one while this side waits on the other cannot block. Looks at `stop`
// at least every kStopPollInterval. Returns 0, the errno of a failed poll/read, or ECANCELED once
// `stop` is triggered; on failure both read ends are closed so the child is not left blocked on a
// full pipe (it gets EPIPE) and the wait that follows still returns.
int DrainOutputs(UniqueFd& out_fd, UniqueFd& err_fd, std::vector<std::uint8_t>& out,
                 std::string& err, const base::StopToken& stop) {
  std::vector<std::uint8_t> buffer(kReadChunk);
  int failure = 0;
  while (out_fd.is_open() || err_fd.is_open()) {
    std::array<pollfd, 2> fds{};
    std::array<UniqueFd*, 2> owners{};
    nfds_t count = 0;
    for (UniqueFd* fd : {&out_fd, &err_fd}) {
      if (!fd->is_open()) continue;
      fds[count] = pollfd{fd->get(), POLLIN, 0};
      owners[count] = fd;
      ++count;
    }
    if (stop.stop_requested()) {
      failure = ECANCELED;
      break;
    }
    const int ready = ::poll(fds.data(), count, static_cast<int>(kStopPollInterval.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      failure = errno;
      break;
    }
    for (nfds_t i = 0; i < count && failure == 0; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (n > 0) {
        if (owners[i] == &out_fd) {
          out.insert(out.end(), buffer.begin(), buffer.begin() + n);
        } else {
          err.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(n));
        }
      } else if (n == 0) {
        owners[i]->Reset();  // end-of-file: the child closed this output
      } else if (errno != EINTR && errno != EAGAIN) {
        failure = errno;
      }
    }
    if (failure != 0) break;
  }
  out_fd.Reset();
  err_fd.Reset();
  return failure;
}

// What exec gets: a bare name is looked up in PATH here, before the fork, so the child only makes
// system calls; a relative path is anchored at the service's working directory, since the child
// changes to its working folder first. Empty when a bare name is nowhere in PATH.
std::string ExecPath(const std::string& command_path) {
  if (command_path.find('/') == std::string::npos) {
    const char* search = std::getenv("PATH");
    std::string_view dirs = search != nullptr ? search : "/usr/bin:/bin";
    while (true) {
      const std::size_t colon = dirs.find(':');
      std::string dir(dirs.substr(0, colon));
      if (dir.empty()) dir = ".";
      const std::string candidate = dir + "/" + command_path;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      if (colon == std::string_view::npos) return "";
      dirs.remove_prefix(colon + 1);
    }
  }
  if (command_path.starts_with('/')) return command_path;
  std::error_code ec;
  auto absolute = std::filesystem::absolute(command_path, ec);
  return ec ? command_path : absolute.lexically_normal().string();
}

// The thread count the user set for OpenMP in the service's environment (the first number of
// OMP_NUM_THREADS), 0 when none is set.
unsigned UserThreads() {
  const char* value = std::getenv("OMP_NUM_THREADS");
  if (value == nullptr) return 0;
  unsigned threads = 0;
  for (const char* c = value; *c >= '0' && *c <= '9'; ++c) {
    threads = std::min(threads * 10 + static_cast<unsigned>(*c - '0'), 1u << 16);
  }
  return threads;
}

// The child's environment: the service's own, plus the encoder's share of the cores for OpenMP
// (OMP_NUM_THREADS) with idle threads asleep rather than spinning (OMP_WAIT_POLICY), each unless
// the user set it to a value of their own. `entries` keeps the added strings alive.
std::vector<char*> ChildEnvironment(unsigned threads, std::vector<std::string>& entries) {
  const auto user_set = [](const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
  };
  if (!user_set("OMP_NUM_THREADS")) entries.push_back(fmt::format("OMP_NUM_THREADS={}", threads));
  if (!user_set("OMP_WAIT_POLICY")) entries.push_back("OMP_WAIT_POLICY=PASSIVE");
  std::vector<char*> envp;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // An empty value of the service's own gives way to the one added here.
    const std::string_view text(*entry);
    const bool replaced = std::any_of(entries.begin(), entries.end(), [&](const std::string& e) {
      return text == e.substr(0, e.find('=') + 1);
    });
    if (!replaced) envp.push_back(*entry);
  }
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  return envp;
}

// Everything the child needs, prepared before the fork: after it the child may only make system
// calls (another thread may hold a lock of the allocator).
struct Launch {
  const char* exec_path;
  char* const* argv;
  char* const* envp;
  const char* working_dir;  // null: stay
  int out_fd;
  int err_fd;
  int report_fd;  // close-on-exec; gets the errno of a failed step
  pid_t parent;
  base::os::ChildPlan plan;  // for closing descriptors and the death with the parent
};

[[noreturn]] void Fail(const Launch& launch) {
  const int code = errno;
  [[maybe_unused]] const ssize_t written = ::write(launch.report_fd, &code, sizeof code);
  ::_exit(127);
}

// The child's side between fork and exec.
[[noreturn]] void StartChild(const Launch& launch) {
  // The encoder dies with the service, whatever ends the service; a service that died before this
  // line is no longer the parent.
  if (const int error = base::os::DieWithParent(launch.plan, launch.parent, SIGKILL); error != 0) {
    if (error == ESRCH) ::_exit(127);
    errno = error;
    Fail(launch);
  }
  if (launch.working_dir != nullptr && ::chdir(launch.working_dir) != 0) Fail(launch);
  const int null = ::open("/dev/null", O_RDONLY);
  if (null < 0 || ::dup2(null, STDIN_FILENO) < 0) Fail(launch);
  if (::dup2(launch.out_fd, STDOUT_FILENO) < 0 || ::dup2(launch.err_fd, STDERR_FILENO) < 0) {
    Fail(launch);
  }
  // No descriptor of the service reaches the encoder but the report pipe, which exec closes.
  base::os::CloseDescriptors(launch.plan, STDERR_FILENO + 1, launch.report_fd);
  // No blocked signal, SIGPIPE at its default, whatever the service set for itself.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  ::execve(launch.exec_path, launch.argv, launch.envp);
  Fail(launch);
}

}  // namespace

const Error errorCancelled = Error::New("cancelled");

std::expected<ChildRun, Error> RunChild(const std::string& command_path,
                                        const std::vector<std::string>& args,
                                        const std::string& working_dir, base::StopToken stop) {
  const auto fail = [&](std::string_view what, int code) {
    return std::unexpected(
        Error::New(fmt::format("{} {}: {}", what, command_path, base::fs::ErrnoReason(code))));
  };
  if (stop.stop_requested()) return std::unexpected(errorCancelled);
  {
    Children& children = RunningChildren();
    base::MutexLock lock(children.mutex);
    if (children.stopping) {
      return std::unexpected(
          Error::New(fmt::format("start {}: the service is stopping", command_path)));
    }
  }

  const auto has_nul = [](const std::string& text) { return text.find('\0') != std::string::npos; };
  if (has_nul(command_path) || std::any_of(args.begin(), args.end(), has_nul)) {
    return std::unexpected(
        Error::New(fmt::format("start {}: an argument contains a NUL byte", command_path)));
  }
  const std::string exec_path = ExecPath(command_path);
  if (exec_path.empty()) return fail("start", ENOENT);
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(command_path.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // Held until the child is reaped (the Child below goes first).
  const CoreShare::Claim threads = EncoderCores().Take(UserThreads());
  std::vector<std::string> added_environment;
  const std::vector<char*> envp = ChildEnvironment(threads.Threads(), added_environment);

  Pipe out_pipe;
  Pipe err_pipe;
  Pipe report;
  if (const int code = MakePipe(out_pipe); code != 0) return fail("pipe for", code);
  if (const int code = MakePipe(err_pipe); code != 0) return fail("pipe for", code);
  if (const int code = MakePipe(report); code != 0) return fail("pipe for", code);
  // The report end must lie above the three standard descriptors the child sets up.
  if (report.write.get() <= STDERR_FILENO) {
    report.write.Reset(::fcntl(report.write.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!report.write.is_open()) return fail("pipe for", errno);
  }

  const auto plan = base::os::PlanChild();
  if (!plan) return fail("watch for", plan.error());
  const Launch launch{exec_path.c_str(),
                      argv.data(),
                      envp.data(),
                      working_dir.empty() ? nullptr : working_dir.c_str(),
                      out_pipe.write.get(),
                      err_pipe.write.get(),
                      report.write.get(),
                      ::getpid(),
                      *plan};
  const pid_t pid = ::fork();
  if (pid < 0) return fail("start", errno);
  if (pid == 0) StartChild(launch);

  Child child(pid);
  out_pipe.write.Reset();
  err_pipe.write.Reset();
  report.write.Reset();
  // Exec closes the report pipe; an errno on it is a step that failed before exec.
  int start_error = 0;
  ssize_t got;
  do {
    got = ::read(report.read.get(), &start_error, sizeof start_error);
  } while (got < 0 && errno == EINTR);
  if (got == sizeof start_error) return fail("start", start_error);

  ChildRun run;
  const int read_failure =
      DrainOutputs(out_pipe.read, err_pipe.read, run.stdout_bytes, run.stderr_text, stop);
  // Cancelled: the child's destructor kills and reaps it on the way out.
  if (read_failure == ECANCELED) return std::unexpected(errorCancelled);
  if (const int wait_failure = child.Wait(run.status, stop); wait_failure != 0) {
    if (wait_failure == ECANCELED) return std::unexpected(errorCancelled);
    return fail("wait for", wait_failure);
  }
  if (read_failure != 0) return fail("read output of", read_failure);
  return run;
}

void StopAllChildren() {
  Children& children = RunningChildren();
  base::MutexLock lock(children.mutex);
  children.stopping = true;
  for (const pid_t pid : children.running) ::kill(pid, SIGKILL);
}

}  // namespace app::encoders
