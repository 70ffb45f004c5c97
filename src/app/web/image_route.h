// GET "/image/:id/:type": serves an image record's original, compressed result or thumbnail, and
// the embedded placeholder when no thumbnail can be made. The record lookup comes in as a
// function, so the route does not depend on how records are kept. Safe from any thread as long as
// the lookup and the record's functions are.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/base/error.h"
#include "app/web/http/router.h"

namespace app::web {

// What the route needs to know of one record.
struct ImageSource {
  std::function<std::string()> original;    // OriginalImagePath()
  std::function<std::string()> compressed;  // CompressedImagePath(), "" when not compressed
  std::function<std::expected<std::string, Error>()> thumbnail;  // ThumbnailImagePath()
};

// The record with an id, or none.
using ImageLookup = std::function<std::optional<ImageSource>(std::uint64_t id)>;

// An unsigned decimal id of at most 64 bits: digits only (leading zeros allowed), no sign, no
// space, no prefix.
std::optional<std::uint64_t> ParseImageId(std::string_view text);

// The route handler: reads the "id" and "type" parameters and answers from the record `lookup`
// finds; unknown ids and types get 404 with an empty body and the reason attached to the request.
void Image(http::RouteContext& context, const ImageLookup& lookup);

}  // namespace app::web
