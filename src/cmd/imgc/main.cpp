// imgc: compresses images from the command line through the compression service, the way the
// desktop front end does (see run.h).
#include <fmt/format.h>

#include <string>
#include <vector>

#include "app/base/console.h"
#include "cmd/imgc/flags.h"
#include "cmd/imgc/run.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto options = cmd::imgc::ParseFlags(args);
  if (!options) {
    app::base::PrintStderr(
        fmt::format("imgc: {} (imgc --help shows the options)\n", options.error()));
    return cmd::imgc::kExitUsage;
  }
  options->program = argc > 0 ? argv[0] : "";
  if (options->help) {
    app::base::PrintStdout(cmd::imgc::UsageText());
    return cmd::imgc::kExitOk;
  }
  return cmd::imgc::Run(*options);
}
