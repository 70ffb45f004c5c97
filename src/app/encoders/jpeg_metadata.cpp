#include "app/encoders/jpeg_metadata.h"

#include <fmt/format.h>

#include <utility>

#include "app/base/console.h"
#include "app/image/meta/jpg_chunks.h"

namespace app::encoders {

std::expected<std::vector<std::uint8_t>, Error> TrimJpegMetadata(std::vector<std::uint8_t> jpeg,
                                                                 std::string_view step) {
  // The segment notices go to standard output, as every diagnostic line of a compression does.
  auto parsed = image::meta::ParseJPGChunks(std::move(jpeg), base::PrintStdout);
  if (!parsed) return std::unexpected(parsed.error());
  parsed->StripXMP();
  if (Error error = parsed->StripThumbnail(base::PrintStdout)) {
    base::PrintStdout(fmt::format("warning: {} StripThumbnail err: {}\n", step, error.Text()));
  }
  return parsed->Bytes();
}

}  // namespace app::encoders
