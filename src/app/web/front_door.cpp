#include "app/web/front_door.h"

#include "app/base/settings.h"
#include "app/web/http/http_server.h"
#include "app/web/routes.h"
#include "app/web/tolm_rpc.h"

namespace app::web {

std::string startServer(std::string_view addr, task::TaskManager& manager) {
  // These live until the process ends: calls on detached threads may still use them.
  static rpc::Server rpc_server;
  static TolmRPC service(manager);
  RegisterServiceServer(rpc_server, service);
  InstallHooks(manager, service);
  static const http::HttpRouter router = ServiceRouter(base::Debug, manager);
  return http::ServeHttp(addr, router, rpc_server);
}

}  // namespace app::web
