// The front door: the RPC server with the service, the router with the routes, and the HTTP
// server that carries both. Built once by the entry point; Stop may come from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "app/task/manager.h"

namespace app::web {

class FrontDoor {
 public:
  // The service for `manager`, which must outlive the front door and its calls; installs the
  // manager's event hooks.
  explicit FrontDoor(task::TaskManager& manager);
  ~FrontDoor();
  FrontDoor(const FrontDoor&) = delete;
  FrontDoor& operator=(const FrontDoor&) = delete;

  // Serves `addr` until listening or serving fails, returning that failure, or until Stop,
  // returning "".
  std::string Serve(std::string_view addr);

  // Stops accepting, ends every open call and stream, closes every connection (after `grace` for
  // the last bytes), and makes Serve return.
  void Stop(std::chrono::milliseconds grace);

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace app::web
