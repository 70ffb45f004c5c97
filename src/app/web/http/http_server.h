// The HTTP/1.1 listener on the loopback address and its per-connection sessions: the only code that
// sees sockets. Each request goes to the gRPC-Web endpoint or to the router; gRPC-Web calls run on
// threads of their own and learn of a client that leaves through their call context.
#pragma once

#include <string>
#include <string_view>

#include "app/web/http/router.h"
#include "app/web/rpc/server.h"

namespace app::web::http {

// Serves `addr` ("host:port") until listening or serving fails and returns that failure's text.
// The router and the RPC server must outlive the call (they live until the process ends).
std::string ServeHttp(std::string_view addr, const HttpRouter& router, const rpc::Server& rpc);

}  // namespace app::web::http
