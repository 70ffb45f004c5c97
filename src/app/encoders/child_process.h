// Child processes of the encoders: each started with fork and exec so that it dies with the
// service, even when the service is killed (base/os/child_start.h: on Linux a parent-death signal
// set in the child, elsewhere a watcher process), both outputs drained together, reaped; and the
// switch that stops every running child and refuses new ones while the service stops.
// Thread-safety: RunChild may run on many threads at once, each owning its child; on Linux the
// child dies if the thread that started it ends first, so the caller waits for it (RunChild does).
// The stop switch, and each run's stop token, are safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "app/base/error.h"
#include "app/base/stop_token.h"

namespace app::encoders {

// "cancelled": the run's stop token was triggered; the child, if one was started, was killed and
// reaped.
extern const Error errorCancelled;

// The longest a run goes without looking at its stop token, however quiet its child is.
inline constexpr std::chrono::milliseconds kStopPollInterval{50};

// What one child did: everything it wrote, and its wait status.
struct ChildRun {
  std::vector<std::uint8_t> stdout_bytes;
  std::string stderr_text;
  int status = 0;
};

// Runs `command_path` (a bare name is looked up in PATH; a relative path is taken from the
// service's working directory) with `args`, its argv[0] being `command_path`, in `working_dir`
// (the service's own when empty), with stdin on /dev/null, no other inherited descriptor, no
// blocked signal and SIGPIPE at its default. Errors are this side's: "start <path>: <reason>"
// (also for a working folder that cannot be entered, and while the service stops), "read output
// of <path>: ...", "wait for <path>: ...", and errorCancelled once `stop` is triggered: no child
// starts then, and a running one gets SIGKILL and is reaped within about kStopPollInterval.
std::expected<ChildRun, Error> RunChild(const std::string& command_path,
                                        const std::vector<std::string>& args,
                                        const std::string& working_dir, base::StopToken stop = {});

// Kills every running child and makes every later RunChild fail to start. For the service's stop.
void StopAllChildren();

}  // namespace app::encoders
