#include "app/web/front_door.h"

#include "app/base/settings.h"
#include "app/task/thumbnail_maker.h"
#include "app/web/http/http_server.h"
#include "app/web/http/limits.h"
#include "app/web/routes.h"
#include "app/web/tolm_rpc.h"

namespace app::web {

namespace {

// The file pool's threads wait for first thumbnails made on the thumbnail pool: it gets one more
// thread for each of those, so that a full thumbnail pool still leaves it its own for the files.
http::ServerLimits Limits() {
  http::ServerLimits limits;
  limits.file_threads = http::kFileThreads + task::Thumbnails().sizes().threads;
  return limits;
}

}  // namespace

// Declared in the order they are built: each part refers only to parts above it.
struct FrontDoor::Parts {
  explicit Parts(task::TaskManager& manager)
      : service(manager),
        router(ServiceRouter(base::Debug, manager)),
        http(router, rpc, Limits()) {}

  rpc::Server rpc;
  TolmRPC service;
  http::HttpRouter router;
  http::HttpServer http;
};

FrontDoor::FrontDoor(task::TaskManager& manager) : parts_(std::make_unique<Parts>(manager)) {
  RegisterServiceServer(parts_->rpc, parts_->service);
  InstallHooks(manager, parts_->service);
}

FrontDoor::~FrontDoor() = default;

std::string FrontDoor::Serve(std::string_view addr) { return parts_->http.Serve(addr); }

void FrontDoor::Stop(std::chrono::milliseconds grace) { parts_->http.Stop(grace); }

}  // namespace app::web
