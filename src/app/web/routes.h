// The plain HTTP routes of the service: GET /info, the liveness probe, and GET /image/:id/:type
// over the task manager's records. Built once at start; the router is then read-only.
#pragma once

#include "app/task/manager.h"
#include "app/web/http/router.h"

namespace app::web {

// The router with both routes; `verbose` is debug mode. `manager` must outlive the router.
http::HttpRouter ServiceRouter(bool verbose, task::TaskManager& manager);

// GET /info: {"ack":true}.
void Info(http::RouteContext& context);

}  // namespace app::web
