// The runner of external encoders: one executable from BinDir, an argument vector, no shell, empty
// stdin, stdout and stderr captured, the outcome turned into bytes and an error. Calls may run
// concurrently from any thread (each owns its child and buffers); there is no time-out.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/error.h"

namespace app::encoders {

// What one run produced: the child's standard output and the error. Both may be present at once
// (a child that exits 0 but writes to standard error).
struct ExecuteResult {
  std::vector<std::uint8_t> output;
  Error err;
};

// Runs `name` from BinDir (a bare name resolved through PATH when BinDir is empty) with `args`, in
// BinDir as working directory (the service's own when empty). Outcome:
//   exit 0, empty stderr      -> output, no error
//   exit 0, stderr text       -> output, error with exactly the stderr text
//   exit N / killed by signal -> no output, error "<exit description>|<stderr>", or just the
//                                description when stderr is empty ("exit status N" for exit N)
//   cannot start or wait      -> no output, the start or wait error
// Every failed run is logged as an error entry "[cmd] <path>: <error>" with fields std and err.
ExecuteResult Execute(std::string_view name, const std::vector<std::string>& args);

// No error when `err` is present and its text contains one of the entries (case-sensitive
// substring); otherwise `err` unchanged.
Error resumeInWarningList(const Error& err,
                                     std::span<const std::string_view> warningWhitelist);
Error resumeInWarningList(const Error& err,
                                     std::initializer_list<std::string_view> warningWhitelist);

}  // namespace app::encoders
