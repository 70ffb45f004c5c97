/*
 * Runs gifsicle on one GIF and treats a run that leaves no result as an error. DoGifsicle builds
 * the arguments, refuses an oversized resize before any process starts, and then checks whichever
 * place the result was meant for: the output file or the captured bytes. Gifsicle is the file-only
 * form, which keeps just the error.
 */
#include "app/encoders/gifsicle.h"

#include <fmt/format.h>

#include <utility>

#include "app/encoders/execute.h"
#include "app/encoders/no_output.h"
#include "app/image/codec/resample.h"

namespace app::encoders {
namespace {

// Execute accepts an error whose text contains one of these, so such a complaint alone does not
// fail the run.
constexpr std::string_view kGifWarnings[] = {"too many colors", "huge GIF, conserving memory",
                                             "trailing garbage after GIF ignored"};

}  // namespace

std::expected<std::vector<std::uint8_t>, Error> DoGifsicle(const std::string& binDir,
                                                           const std::string& fullPath,
                                                           const std::optional<GifOption>& option,
                                                           base::StopToken stop) {
  std::vector<std::string> args = {"-O5", "--lossy=30"};
  if (option && !option->OutputPath.empty()) {
    args.push_back("-o");
    args.push_back(PathArg(option->OutputPath));
  }
  // Both sizes must be positive, which also makes the casts to unsigned safe: 320x0 adds no
  // --resize and the GIF keeps its size.
  if (option && option->Width > 0 && option->Height > 0) {
    // gifsicle would try to allocate whatever it is asked for.
    if (Error error = image::codec::CheckResizeTarget(static_cast<std::uint64_t>(option->Width),
                                                      static_cast<std::uint64_t>(option->Height))) {
      return std::unexpected(error);
    }
    args.push_back(fmt::format("--resize={}x{}", option->Width, option->Height));
  }
  args.push_back(PathArg(fullPath));
  auto output = Execute(binDir, "gifsicle", args, kGifWarnings, std::move(stop));
  if (!output) return output;
  if (option && !option->OutputPath.empty()) {
    if (Error error = CheckOutputFile("gifsicle", option->OutputPath)) {
      return std::unexpected(error);
    }
  } else if (output->empty()) {
    // An accepted warning after a failed exit arrives here as empty bytes, so it still ends as an
    // error.
    return std::unexpected(errorNoOutput("gifsicle"));
  }
  return output;
}

Error Gifsicle(const std::string& binDir, const std::string& fullPath,
               const std::string& outputPath, base::StopToken stop) {
  auto output = DoGifsicle(binDir, fullPath, GifOption{.OutputPath = outputPath}, std::move(stop));
  return output ? Error() : output.error();
}

}  // namespace app::encoders
