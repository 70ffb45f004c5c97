#include "app/encoders/execute.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "app/base/fs.h"
#include "app/base/logger.h"

extern char** environ;

namespace app::encoders {
namespace {

constexpr std::size_t kReadChunk = std::size_t{64} * 1024;

using base::fs::UniqueFd;

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// Both ends close-on-exec, so a child started concurrently by another thread never inherits them
// (an inherited write end would keep this call's reader from seeing end-of-file).
int MakePipe(Pipe& pipe) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  pipe.read.Reset(fds[0]);
  pipe.write.Reset(fds[1]);
  return 0;
}

// One posix_spawn settings object (file actions or attributes), destroyed with the holder.
template <class T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnSettings {
 public:
  SpawnSettings() { ok_ = Init(&value_) == 0; }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;
  ~SpawnSettings() {
    if (ok_) Destroy(&value_);
  }
  bool ok() const { return ok_; }
  T* get() { return &value_; }

 private:
  T value_{};
  bool ok_ = false;
};
using SpawnFileActions = SpawnSettings<posix_spawn_file_actions_t, posix_spawn_file_actions_init,
                                       posix_spawn_file_actions_destroy>;
using SpawnAttr = SpawnSettings<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

int WaitForExit(pid_t pid, int& status) {
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// A started child. Wait() reaps it; if a call leaves early without waiting (it cannot in the
// normal flow), the destructor kills and reaps it so that no zombie or orphan stays behind.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (reaped_) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    WaitForExit(pid_, status);
  }

  // The wait status, or the errno of a failed wait.
  int Wait(int& status) {
    reaped_ = true;
    return WaitForExit(pid_, status);
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

// Reads both pipes until each reports end-of-file, whichever the child fills first, so a child
// that writes megabytes to one while this side waits on the other cannot block. Returns 0 or the
// errno of a failed poll/read; on failure both read ends are closed so the child is not left
// blocked on a full pipe (it gets EPIPE) and the wait that follows still returns.
int DrainOutputs(UniqueFd& out_fd, UniqueFd& err_fd, std::vector<std::uint8_t>& out,
                 std::string& err) {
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
    if (::poll(fds.data(), count, -1) < 0) {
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

std::string ExitDescription(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* abbrev = sigabbrev_np(sig);
    std::string text = abbrev != nullptr ? fmt::format("killed by signal {} (SIG{})", sig, abbrev)
                                         : fmt::format("killed by signal {}", sig);
    if (WCOREDUMP(status)) text += ", core dumped";
    return text;
  }
  return fmt::format("wait status {:#x}", status);
}

// The folder joined with the name and cleaned; the bare name when the folder is empty.
std::string CommandPath(std::string_view bin_dir, std::string_view name) {
  if (bin_dir.empty()) return std::string(name);
  std::string joined(bin_dir);
  joined += '/';
  joined += name;
  std::string clean = std::filesystem::path(joined).lexically_normal().string();
  // lexically_normal keeps a trailing separator ("dir/" for "dir/."); a command path has none.
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

// What the child's exec gets. The child changes to the folder before exec, so a relative command
// path would be looked up a second time below it; anchor it at the service's own working
// directory.
std::string ExecPath(std::string_view bin_dir, const std::string& command_path) {
  if (bin_dir.empty() || command_path.starts_with('/')) return command_path;
  std::error_code ec;
  auto absolute = std::filesystem::absolute(command_path, ec);
  return ec ? command_path : absolute.lexically_normal().string();
}

std::string_view AsText(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// What one child did: everything it wrote, and its wait status.
struct ChildRun {
  std::vector<std::uint8_t> stdout_bytes;
  std::string stderr_text;
  int status = 0;
};

// Starts the child and collects everything it writes until it ends. The errors are this side's
// failures (start, read, wait).
std::expected<ChildRun, Error> Run(const std::string& bin_dir, const std::string& command_path,
                                   const std::vector<std::string>& args) {
  const auto fail = [&](std::string_view what, int code) {
    return std::unexpected(
        Error::New(fmt::format("{} {}: {}", what, command_path, base::fs::ErrnoReason(code))));
  };

  const bool has_nul = command_path.find('\0') != std::string::npos ||
                       std::any_of(args.begin(), args.end(), [](const std::string& arg) {
                         return arg.find('\0') != std::string::npos;
                       });
  if (has_nul) {
    return std::unexpected(
        Error::New(fmt::format("start {}: an argument contains a NUL byte", command_path)));
  }

  Pipe out_pipe;
  Pipe err_pipe;
  if (const int code = MakePipe(out_pipe); code != 0) return fail("pipe for", code);
  if (const int code = MakePipe(err_pipe); code != 0) return fail("pipe for", code);

  SpawnFileActions actions;
  SpawnAttr attr;
  if (!actions.ok() || !attr.ok()) return fail("start", ENOMEM);
  int code = 0;
  if (!bin_dir.empty()) {
    code = posix_spawn_file_actions_addchdir_np(actions.get(), bin_dir.c_str());
  }
  if (code == 0) {
    code = posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (code == 0) code = posix_spawn_file_actions_adddup2(actions.get(), out_pipe.write.get(), 1);
  if (code == 0) code = posix_spawn_file_actions_adddup2(actions.get(), err_pipe.write.get(), 2);
  // Descriptors other components opened without close-on-exec stay out of the encoder too.
  if (code == 0) code = posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
  if (code != 0) return fail("start", code);

  // The child starts with no blocked signals and SIGPIPE at its default, whatever the service
  // set for itself.
  sigset_t empty_mask;
  sigset_t defaults;
  sigemptyset(&empty_mask);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  code = posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (code == 0) code = posix_spawnattr_setsigmask(attr.get(), &empty_mask);
  if (code == 0) code = posix_spawnattr_setsigdefault(attr.get(), &defaults);
  if (code != 0) return fail("start", code);

  const std::string exec_path = ExecPath(bin_dir, command_path);
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(command_path.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawnp searches PATH only for a name without a slash, i.e. when the folder is empty.
  code = ::posix_spawnp(&pid, exec_path.c_str(), actions.get(), attr.get(), argv.data(), environ);
  out_pipe.write.Reset();
  err_pipe.write.Reset();
  if (code != 0) return fail("start", code);

  Child child(pid);
  ChildRun run;
  const int read_failure =
      DrainOutputs(out_pipe.read, err_pipe.read, run.stdout_bytes, run.stderr_text);
  if (const int wait_failure = child.Wait(run.status); wait_failure != 0) {
    return fail("wait for", wait_failure);
  }
  if (read_failure != 0) return fail("read output of", read_failure);
  return run;
}

bool Succeeded(const ChildRun& run) {
  return WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0;
}

// The error of a run that ended: the notice of a successful child, the exit description (and the
// child's message) of a failed one; none for a quiet success.
Error RunError(const ChildRun& run) {
  if (Succeeded(run)) return run.stderr_text.empty() ? Error() : Error::New(run.stderr_text);
  std::string text = ExitDescription(run.status);
  if (!run.stderr_text.empty()) {
    text += '|';
    text += run.stderr_text;
  }
  return Error::New(std::move(text));
}

}  // namespace

std::expected<std::vector<std::uint8_t>, Error> Execute(
    const std::string& binDir, std::string_view name, const std::vector<std::string>& args,
    std::span<const std::string_view> warnings) {
  const std::string command_path = CommandPath(binDir, name);
  auto run = Run(binDir, command_path, args);
  const Error error = run ? RunError(*run) : run.error();
  if (error) {
    base::log::Error(fmt::format("[cmd] {}: {}", command_path, error.Text()),
                     {{"std", run ? AsText(run->stdout_bytes) : std::string_view()},
                      {"err", run ? std::string_view(run->stderr_text) : std::string_view()}});
  }
  // A failed run whose message the caller accepts is a success without bytes.
  if (Error refused = resumeInWarningList(error, warnings)) return std::unexpected(refused);
  if (!run || !Succeeded(*run)) return std::vector<std::uint8_t>();
  return std::move(run->stdout_bytes);
}

Error resumeInWarningList(const Error& err, std::span<const std::string_view> warningWhitelist) {
  if (!err) return err;
  const std::string_view text = err.Text();
  for (const std::string_view warning : warningWhitelist) {
    if (text.find(warning) != std::string_view::npos) return {};
  }
  return err;
}

std::string PathArg(std::string_view path) {
  if (path.starts_with('-')) return "./" + std::string(path);
  return std::string(path);
}

}  // namespace app::encoders
