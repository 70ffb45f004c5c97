/*
 * Turns an image request into a file response or a 404. The id is parsed strictly before the
 * lookup runs, and the record found supplies the path for the requested type. Only a failed
 * thumbnail has a fallback, the embedded placeholder; other refusals made here go through
 * NotFound.
 */
#include "app/web/image_route.h"

#include <string>
#include <utility>

#include "app/base/logger.h"
#include "app/web/assets.h"
#include "app/web/http/serve_file.h"

namespace app::web {
namespace {

// 404 with an empty body; the reason shows only in the request log.
void NotFound(http::RouteContext& context, std::string reason) {
  context.response.status = 404;
  context.response.body.clear();
  // Clearing the body alone would leave a file set earlier on the response.
  context.response.file.reset();
  context.AttachError(std::move(reason));
}

}  // namespace

std::optional<std::uint64_t> ParseImageId(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently to another id. After
    // 1844674407370955161, digit 5 passes and gives UINT64_MAX; digit 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

void Image(http::RouteContext& context, const ImageLookup& lookup) {
  std::optional<std::uint64_t> id = ParseImageId(context.Param("id"));
  if (!id) return NotFound(context, "image not found");
  std::string_view type = context.Param("type");
  base::log::Infof("image: {} {}", type, *id);

  std::optional<ImageSource> image = lookup(*id);
  if (!image) return NotFound(context, "image not found");

  if (type == "original") return http::ServeFile(context, image->original());
  if (type == "thumbnail") {
    // A failure here still answers 200 with an image; the error text goes only to the log.
    std::expected<std::string, Error> thumbnail = image->thumbnail();
    if (thumbnail) return http::ServeFile(context, *thumbnail);
    base::log::Warnf("thumbnail {} {}", image->original(), thumbnail.error().Text());
    const std::span<const std::uint8_t> placeholder = FSMustByte("/no-thumbnail.png");
    context.response.status = 200;
    context.response.SetHeader("Content-Type", "image/png");
    context.response.body.assign(placeholder.begin(), placeholder.end());
    return;
  }
  if (type == "compressed") {
    std::string path = image->compressed();
    if (path.empty()) return NotFound(context, "image not compressed");
    return http::ServeFile(context, path);
  }
  NotFound(context, "unknown image type");
}

}  // namespace app::web
