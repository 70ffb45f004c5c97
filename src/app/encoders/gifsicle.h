// GIF optimisation with "gifsicle" (lossy 30, optionally resized). Stateless.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/encoders/execute.h"

namespace app::encoders {

struct GifOption {
  std::string OutputPath;  // empty: the result comes back on standard output
  std::int64_t Width = 0;  // a resize is asked for only when both sizes are above 0
  std::int64_t Height = 0;
};

// Optimises the GIF at `fullPath`: into option->OutputPath when set (no bytes returned), else
// returned in memory.
ExecuteResult DoGifsicle(const std::string& fullPath, const std::optional<GifOption>& option);

ExecuteResult Gifsicle(const std::string& fullPath, const std::string& outputPath);

}  // namespace app::encoders
