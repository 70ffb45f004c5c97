#include "app/encoders/gifsicle.h"

#include <fmt/format.h>

#include "app/encoders/encoder_args.h"

namespace app::encoders {
namespace {

constexpr std::string_view kGifWarnings[] = {"too many colors", "huge GIF, conserving memory",
                                             "trailing garbage after GIF ignored"};

}  // namespace

ExecuteResult DoGifsicle(const std::string& fullPath, const std::optional<GifOption>& option) {
  std::vector<std::string> args = {"-O5", "--lossy=30"};
  if (option && !option->OutputPath.empty()) {
    args.push_back("-o");
    args.push_back(PathArg(option->OutputPath));
  }
  if (option && option->Width > 0 && option->Height > 0) {
    args.push_back(fmt::format("--resize={}x{}", option->Width, option->Height));
  }
  args.push_back(PathArg(fullPath));
  ExecuteResult run = Execute("gifsicle", args);
  run.err = resumeInWarningList(run.err, kGifWarnings);
  return run;
}

ExecuteResult Gifsicle(const std::string& fullPath, const std::string& outputPath) {
  return DoGifsicle(fullPath, GifOption{.OutputPath = outputPath});
}

}  // namespace app::encoders
