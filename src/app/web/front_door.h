// The front door: builds the RPC server with the service, the router, and runs the HTTP server.
#pragma once

#include <string>
#include <string_view>

namespace app::web {

// Runs the service on `addr`; returns only when listening or serving fails, with that failure.
std::string startServer(std::string_view addr);

}  // namespace app::web
