#include "app/web/routes.h"

#include <memory>
#include <optional>

#include "app/web/image_route.h"

namespace app::web {

void Info(http::RouteContext& context) {
  context.response.SetHeader("Content-Type", "application/json; charset=utf-8");
  context.response.body = R"({"ack":true})";
}

http::HttpRouter ServiceRouter(bool verbose, task::TaskManager& manager) {
  // The image route's view of a record. GetImage takes only the maps' reader lock: the route
  // never waits for a folder scan, and the record's path rules never wait for its compression.
  ImageLookup lookup = [&manager](std::uint64_t id) -> std::optional<ImageSource> {
    std::shared_ptr<task::TaskImage> image = manager.GetImage(id);
    if (!image) return std::nullopt;
    return ImageSource{
        .original = [image] { return image->OriginalImagePath(); },
        .compressed = [image] { return image->CompressedImagePath(); },
        .thumbnail = [image] { return image->ThumbnailImagePath(); },
    };
  };
  http::HttpRouter router(verbose);
  router.Handle("GET", "/info", "app::web::Info", Info);
  // Opens and reads files, and may make a thumbnail: off the io threads.
  router.Handle(
      "GET", "/image/:id/:type", "app::web::Image",
      [lookup](http::RouteContext& context) { Image(context, lookup); }, http::RouteRuns::kOffLoop);
  return router;
}

}  // namespace app::web
