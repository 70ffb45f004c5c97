// GIF optimisation with "gifsicle" (lossy 30, optionally resized). Stateless.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app/base/error.h"
#include "app/base/stop_token.h"

namespace app::encoders {

struct GifOption {
  std::string OutputPath;  // empty: the result comes back on standard output
  std::int64_t Width = 0;  // a resize is asked for only when both sizes are above 0
  std::int64_t Height = 0;
};

// Optimises the GIF at `fullPath` with the encoder in `binDir`: into option->OutputPath when set
// (no bytes returned), else returned in memory. A resize past what image::codec::CheckResizeTarget
// allows fails with its text before the encoder runs. No output (no file or an empty one, or
// nothing in memory) is errorNoOutput("gifsicle") (no_output.h). `stop` ends the encoder early
// ("cancelled", as in Execute).
std::expected<std::vector<std::uint8_t>, Error> DoGifsicle(const std::string& binDir,
                                                           const std::string& fullPath,
                                                           const std::optional<GifOption>& option,
                                                           base::StopToken stop = {});

// DoGifsicle into `outputPath`.
Error Gifsicle(const std::string& binDir, const std::string& fullPath,
               const std::string& outputPath, base::StopToken stop = {});

}  // namespace app::encoders
