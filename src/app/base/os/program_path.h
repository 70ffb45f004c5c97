// The absolute path of the running executable, links resolved. Linux: /proc/self/exe; macOS:
// _NSGetExecutablePath; elsewhere argv[0], looked up in PATH when it is a bare name (as the shell
// found it). Failures are errno values. Stateless; safe from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace app::base::os {

// `argv0` is the program's argv[0], used only where the system cannot tell.
std::expected<std::string, int> ProgramPath(std::string_view argv0);

namespace portable {
std::expected<std::string, int> ProgramPath(std::string_view argv0);
}  // namespace portable

}  // namespace app::base::os
