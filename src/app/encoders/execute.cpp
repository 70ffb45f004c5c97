#include "app/encoders/execute.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <string_view>
#include <utility>

#include "app/base/logger.h"
#include "app/base/os/signal_name.h"
#include "app/encoders/child_process.h"

namespace app::encoders {
namespace {

std::string ExitDescription(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const std::string_view name = base::os::SignalName(sig);
    std::string text = !name.empty() ? fmt::format("killed by signal {} (SIG{})", sig, name)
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

std::string_view AsText(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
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

std::expected<std::vector<std::uint8_t>, Error> Execute(const std::string& binDir,
                                                        std::string_view name,
                                                        const std::vector<std::string>& args,
                                                        std::span<const std::string_view> warnings,
                                                        base::StopToken stop) {
  const std::string command_path = CommandPath(binDir, name);
  auto run = RunChild(command_path, args, binDir, std::move(stop));
  if (!run && run.error() == errorCancelled) {
    base::log::Info(fmt::format("[cmd] {}: {}", command_path, run.error().Text()));
    return std::unexpected(run.error());
  }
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
