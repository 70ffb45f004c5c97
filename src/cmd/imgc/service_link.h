// imgc's way to the service: a `core` child of its own (started as the desktop front end starts
// it) or one already running (--connect), the endpoints its calls use, and the check that the
// service is still alive, which every long wait asks. Used from the main thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "app/base/error.h"
#include "app/client/grpc_call.h"
#include "app/client/service_process.h"
#include "cmd/imgc/flags.h"

namespace cmd::imgc {

using app::Error;

class ServiceLink {
 public:
  // Starts the service (waiting for GET /info) or checks the one at --connect.
  static std::expected<std::unique_ptr<ServiceLink>, Error> Open(const Options& options,
                                                                 const std::string& cache_dir);

  // Short calls: a silence over two minutes is an error. Streams and CompressSync: no limit
  // while the service is alive. Both end at once on a stop request.
  app::client::Endpoint Calls();
  app::client::Endpoint Streams();
  // For the calls after a stop request: the stop pipe is not watched, silence ends at `limit`.
  app::client::Endpoint Closing(std::chrono::milliseconds limit);

  // Empty while the service is alive; otherwise what became of it.
  Error CheckAlive();

  // `error` from a call, restated when the service has died meanwhile.
  Error Explain(const Error& error);

  bool Owned() const { return process_ != nullptr; }

  // Own service: SIGTERM without waiting (Stop waits). Otherwise nothing.
  void RequestStop();
  // Own service: the clean stop (SIGTERM, a bounded wait, SIGKILL last). Otherwise nothing.
  void Stop();

 private:
  std::uint16_t port_ = 0;
  std::unique_ptr<app::client::ServiceProcess> process_;
  app::client::Clock::time_point last_probe_{};
  Error dead_;  // once the service is found dead
};

}  // namespace cmd::imgc
