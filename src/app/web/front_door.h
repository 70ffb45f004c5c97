// The front door: builds the RPC server with the service, the router, and runs the HTTP server.
#pragma once

#include <string>
#include <string_view>

#include "app/task/manager.h"

namespace app::web {

// Runs the service for `manager` on `addr`; returns only when listening or serving fails, with
// that failure. `manager` must outlive the process's serving threads (main's lifetime).
std::string startServer(std::string_view addr, task::TaskManager& manager);

}  // namespace app::web
