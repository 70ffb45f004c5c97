#include "app/web/front_door.h"

#include "app/settings.h"
#include "app/web/http_server.h"
#include "app/web/router.h"
#include "app/web/tolm_rpc.h"

namespace app::web {

std::string startServer(std::string_view addr) {
  // These live until the process ends: calls on detached threads may still use them.
  static rpc::Server rpc_server;
  static TolmRPC service(task::Manager());
  RegisterServiceServer(rpc_server, service);
  InstallHooks(task::Manager(), service);
  static const HttpRouter router = Router(Debug);
  return ServeHttp(addr, router, rpc_server);
}

}  // namespace app::web
