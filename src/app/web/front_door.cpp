#include "app/web/front_door.h"

#include "app/base/settings.h"
#include "app/web/http/http_server.h"
#include "app/web/routes.h"
#include "app/web/tolm_rpc.h"

namespace app::web {

// Declared in the order they are built: each part refers only to parts above it.
struct FrontDoor::Parts {
  explicit Parts(task::TaskManager& manager)
      : service(manager), router(ServiceRouter(base::Debug, manager)), http(router, rpc) {}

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
