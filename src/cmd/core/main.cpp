// Entry point of the service: logger, debug mode, flags, start-up report, then the front door on
// the loopback address until it fails.
#include <fmt/format.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "app/flags.h"
#include "app/logger.h"
#include "app/settings.h"
#include "app/web/front_door.h"

namespace {

void StartupReport(std::int64_t port) {
  app::log::Info(fmt::format("Debug: {}", app::Debug));
  app::log::Info(fmt::format("CacheDir: {}", app::CacheDir));
  app::log::Info(fmt::format("BinDir: {}", app::BinDir));
  app::log::Info("Server Starting...");
  app::log::Info(fmt::format("port={}", port));
}

}  // namespace

int main(int argc, char** argv) {
  const char* debug = std::getenv("zub_debug");
  app::Debug = debug != nullptr && *debug != '\0';
  app::log::SetLevel(app::Debug ? app::log::Level::Debug : app::log::Level::Info);

  app::CommandLine command_line = app::ParseCommandLineOrExit(argc, argv);
  app::BinDir = command_line.binDir;
  app::CacheDir = command_line.cacheDir;

  std::thread(StartupReport, command_line.port).detach();

  std::string failure = app::web::startServer(fmt::format("127.0.0.1:{}", command_line.port));
  app::log::Fatal(failure);
}
