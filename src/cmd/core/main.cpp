// Entry point of the service: logger, debug mode, flags, start-up report, the task manager, then
// the front door on the loopback address until it fails.
#include <fmt/format.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "app/base/logger.h"
#include "app/base/settings.h"
#include "app/task/manager.h"
#include "app/web/front_door.h"
#include "cmd/core/flags.h"

namespace {

namespace base = app::base;
namespace log = app::base::log;

void StartupReport(std::int64_t port) {
  log::Info(fmt::format("Debug: {}", base::Debug));
  log::Info(fmt::format("CacheDir: {}", base::CacheDir));
  log::Info(fmt::format("BinDir: {}", base::BinDir));
  log::Info("Server Starting...");
  log::Info(fmt::format("port={}", port));
}

}  // namespace

int main(int argc, char** argv) {
  const char* debug = std::getenv("zub_debug");
  base::Debug = debug != nullptr && *debug != '\0';
  log::SetLevel(base::Debug ? log::Level::Debug : log::Level::Info);

  cmd::core::CommandLine command_line = cmd::core::ParseCommandLineOrExit(argc, argv);
  base::BinDir = command_line.binDir;
  base::CacheDir = command_line.cacheDir;

  std::thread(StartupReport, command_line.port).detach();

  // Lives until the process ends: the front door only returns on a failure, and Fatal exits.
  app::task::TaskManager manager(app::task::SlotCount(app::task::LogicalCpus()), base::BinDir);
  manager.Start();
  std::string failure =
      app::web::startServer(fmt::format("127.0.0.1:{}", command_line.port), manager);
  log::Fatal(failure);
}
