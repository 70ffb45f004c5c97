// Entry point of the service: logger, debug mode, flags, recovery of what an earlier run left,
// start-up report, the task manager, then the front door on the loopback address until it fails
// or a stop signal arrives.
#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "app/base/escaped.h"
#include "app/base/logger.h"
#include "app/base/os/allocator.h"
#include "app/base/os/descriptor_limit.h"
#include "app/base/os/signal_name.h"
#include "app/base/settings.h"
#include "app/encoders/child_process.h"
#include "app/history/store.h"
#include "app/pipeline/journal.h"
#include "app/task/manager.h"
#include "app/web/front_door.h"
#include "cmd/core/flags.h"

namespace {

namespace base = app::base;
namespace log = app::base::log;

// How long a stop lets the last answers leave, then running compressions end: the front end waits
// about two seconds before it kills the service.
constexpr std::chrono::milliseconds kAnswerGrace{150};
constexpr std::chrono::milliseconds kWorkerGrace{1200};

void StartupReport(std::int64_t port) {
  try {
    log::Info(fmt::format("Debug: {}", base::Debug));
    log::Info(fmt::format("CacheDir: {}", base::CacheDir));
    log::Info(fmt::format("BinDir: {}", base::BinDir));
    log::Info("Server Starting...");
    log::Info(fmt::format("port={}", port));
  } catch (...) {
    base::LogEscaped("start-up report", "", std::current_exception());
  }
}

// Every connection and every encoder's pipes take descriptors: the soft limit (often 1024) goes up
// to the hard one, so that the limit that counts is the one the administrator set.
void RaiseDescriptorLimit() {
  const base::os::DescriptorLimit limit = base::os::RaiseDescriptorLimit();
  if (limit.error != 0) {
    log::Warn(
        fmt::format("descriptor limit stays {}: {}", limit.before, std::strerror(limit.error)));
  }
}

// The stop signals go to one thread only: blocked here, before any other thread exists, so every
// thread inherits the mask, and taken by sigwait.
sigset_t BlockStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

// Waits for a stop signal, then stops in order: no compression starts any more; every encoder is
// killed, so running compressions end fast (as cancelled) and remove their own working files; the
// workers get a moment to finish, and every outcome goes out on the open progress stream; only
// then the front door stops (no new calls, open calls and streams end); whatever is still left
// beside the images is recovered. Ends the process with status 0.
[[noreturn]] void StopOnSignal(sigset_t signals, app::web::FrontDoor& door,
                               app::task::TaskManager& manager) {
  int signal_number = 0;
  while (sigwait(&signals, &signal_number) != 0) {
  }
  auto deadline = std::chrono::steady_clock::now() + kWorkerGrace;
  // Each step is taken whatever the one before it threw (memory may be short): the stop always
  // ends in an exit with status 0.
  auto step = [](std::string_view name, auto&& run) {
    try {
      run();
    } catch (...) {
      base::LogEscaped("stop", name, std::current_exception());
    }
  };
  step("compressions", [&] { manager.BeginStop(); });
  step("encoders", [] { app::encoders::StopAllChildren(); });
  bool workers_done = false;
  step("workers", [&] { workers_done = manager.Stop(deadline); });
  // Only now: the outcomes of the running compressions went out on the open progress stream.
  step("front door", [&] { door.Stop(kAnswerGrace); });
  std::size_t recovered = 0;
  step("recover", [&] { recovered = app::pipeline::Recover(base::CacheDir); });
  step("log", [&] {
    log::Info(fmt::format("stopped on SIG{}", base::os::SignalName(signal_number)),
              {{"recovered", recovered}, {"workers_done", workers_done}});
  });
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  // A client that closes its connection while an answer is being written (sendfile has no
  // MSG_NOSIGNAL) must not end the process: the write fails with EPIPE instead, and the
  // connection closes. Set before any thread exists; encoder children get the default back.
  std::signal(SIGPIPE, SIG_IGN);
  base::os::BoundAllocatorArenas(app::task::LogicalCpus());
  sigset_t stop_signals = BlockStopSignals();
  RaiseDescriptorLimit();

  const char* debug = std::getenv("zub_debug");
  base::Debug = debug != nullptr && *debug != '\0';
  log::SetLevel(base::Debug ? log::Level::Debug : log::Level::Info);

  cmd::core::CommandLine command_line = cmd::core::ParseCommandLineOrExit(argc, argv);
  base::BinDir = command_line.binDir;
  base::CacheDir = command_line.cacheDir;

  // The history of in-place replacements holds the cache folder's lock: a second service on the
  // same folder stops here, before its recovery could touch the first one's working files. (With
  // no cache folder given, the history opens in the working folder when it is first needed.)
  static app::history::Store history(base::CacheDir);
  if (!base::CacheDir.empty()) {
    if (app::Error error = history.Open()) {
      if (!history.Locked()) log::Fatal(error.Text());
      // The folder is this service's, but its database is not usable: in-place compressions
      // fail with this text until it is.
      log::Error(fmt::format("history: {}", error.Text()));
    }
  }

  // Working files of operations an earlier run did not finish (it was killed or lost power).
  std::size_t recovered = app::pipeline::Recover(base::CacheDir);
  if (recovered > 0) {
    log::Info("recovered after an unfinished run", {{"files", recovered}});
  }
  // Then the history's steps a kill cut short, settled from the files they left.
  if (!base::CacheDir.empty()) {
    if (auto settled = history.Recover(); !settled) {
      log::Error(fmt::format("history: {}", settled.error().Text()));
    } else if (*settled > 0) {
      log::Info("history settled after an unfinished run", {{"entries", *settled}});
    }
  }

  std::thread(StartupReport, command_line.port).detach();

  // Both live until the process ends: it ends in Fatal or in the stop thread's _Exit.
  static app::task::TaskManager manager(app::task::SlotCount(app::task::LogicalCpus()),
                                        base::BinDir, &history);
  if (app::Error error = manager.Start()) log::Fatal(error.Text());
  static app::web::FrontDoor door(manager);
  std::thread(StopOnSignal, stop_signals, std::ref(door), std::ref(manager)).detach();

  std::string failure = door.Serve(fmt::format("127.0.0.1:{}", command_line.port));
  if (!failure.empty()) {
    log::Fatal(failure);
  }
  // Stopped: the stop thread ends the process.
  for (;;) {
    pause();
  }
}
