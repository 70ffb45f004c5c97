#include "app/base/os/program_path.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <vector>

#include "app/base/os/variant.h"

#if APP_OS_DARWIN
#include <mach-o/dyld.h>
#endif

namespace app::base::os {
namespace {

// realpath(3) into a string.
std::expected<std::string, int> Resolve(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (resolved == nullptr) return std::unexpected(errno);
  return std::string(resolved.get());
}

}  // namespace

namespace portable {

std::expected<std::string, int> ProgramPath(std::string_view argv0) {
  if (argv0.empty()) return std::unexpected(ENOENT);
  const std::string name(argv0);
  if (name.find('/') != std::string::npos) return Resolve(name);
  // A bare name: the first executable of that name along PATH, as execvp would have found it.
  const char* search = ::getenv("PATH");
  std::string_view dirs = search != nullptr ? search : "/usr/bin:/bin";
  for (;;) {
    const std::size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return Resolve(candidate);
    if (colon == std::string_view::npos) return std::unexpected(ENOENT);
    dirs.remove_prefix(colon + 1);
  }
}

}  // namespace portable

std::expected<std::string, int> ProgramPath([[maybe_unused]] std::string_view argv0) {
#if APP_OS_LINUX
  std::vector<char> buffer(PATH_MAX);
  const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (length < 0) return std::unexpected(errno);
  if (static_cast<std::size_t>(length) >= buffer.size()) return std::unexpected(ENAMETOOLONG);
  return std::string(buffer.data(), static_cast<std::size_t>(length));
#elif APP_OS_DARWIN
  std::uint32_t size = 0;
  ::_NSGetExecutablePath(nullptr, &size);  // fails, and says how much room the path needs
  std::vector<char> buffer(size + 1);
  if (::_NSGetExecutablePath(buffer.data(), &size) != 0) return std::unexpected(ENAMETOOLONG);
  // The path the program was started by, which may run through links: resolved as on Linux.
  return Resolve(buffer.data());
#else
  return portable::ProgramPath(argv0);
#endif
}

}  // namespace app::base::os
