// The runner of external encoders: one executable from the encoders folder, an argument vector,
// no shell, empty stdin, stdout and stderr captured (child_process.h), the outcome turned into
// bytes or an error. Calls may run concurrently from any thread (each owns its child and
// buffers); there is no time-out, but a run ends early when its stop token is triggered.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/error.h"
#include "app/base/stop_token.h"

namespace app::encoders {

// Runs `name` from `binDir` (a bare name resolved through PATH when `binDir` is empty) with
// `args`, in `binDir` as working directory (the service's own when empty). The run's error:
//   exit 0, empty stderr      -> none: the bytes of standard output
//   exit 0, stderr text       -> exactly the stderr text
//   exit N / killed by signal -> "<exit description>|<stderr>", or just the description when
//                                stderr is empty ("exit status N" for exit N)
//   cannot start or wait      -> the start or wait error
//   `stop` triggered          -> errorCancelled (child_process.h), the child killed and reaped
// Every run with an error is logged as an error entry "[cmd] <path>: <error>" with fields std and
// err (a cancelled one as an info entry). An error whose text contains one of `warnings` is then
// accepted: the bytes of standard output after exit 0, none after a failed run; a cancellation
// never is.
std::expected<std::vector<std::uint8_t>, Error> Execute(
    const std::string& binDir, std::string_view name, const std::vector<std::string>& args,
    std::span<const std::string_view> warnings = {}, base::StopToken stop = {});

// No error when `err` is present and its text contains one of the entries (case-sensitive
// substring); otherwise `err` unchanged.
Error resumeInWarningList(const Error& err, std::span<const std::string_view> warningWhitelist);

// A path argument for an encoder: a relative path that begins with "-" would be read as an
// option, so it is passed as "./-..."; every other path is passed unchanged.
std::string PathArg(std::string_view path);

}  // namespace app::encoders
