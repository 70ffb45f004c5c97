// The service's command-line flags (-port, -binDir, -cacheDir), parsed by the rules and with the
// messages of Go's classic `flag` package.
// Thread-safety: ParseCommandLine is pure; ParseCommandLineOrExit writes to stderr and may end the
// process, so call it once, from main.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace cmd::core {

// Flag values; the member initialisers are the flags' defaults.
struct CommandLine {
  std::int64_t port = 8080;
  std::string binDir;
  std::string cacheDir;

  bool operator==(const CommandLine&) const = default;
};

// How the process must end instead: the exit status and everything it writes to standard error
// (the error line, if any, then the usage listing).
struct FlagError {
  int exit_code = 2;
  std::string stderr_text;
};

// Parses `args` (the arguments after the program name). Parsing stops at the first non-flag
// argument or after "--"; the rest is ignored. -h and -help give a FlagError holding only the
// usage listing. `program` names the program in the listing.
std::expected<CommandLine, FlagError> ParseCommandLine(std::string_view program,
                                                       std::span<const std::string> args);

// ParseCommandLine over main's arguments; on a FlagError writes its text to stderr and ends the
// process with its exit status.
CommandLine ParseCommandLineOrExit(int argc, const char* const* argv);

}  // namespace cmd::core
