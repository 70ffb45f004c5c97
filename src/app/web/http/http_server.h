// The HTTP/1.1 server on the loopback address: the io threads, the listener with its sessions
// (listener.h, session.h: the only code that sees sockets), and the two bounded pools the work
// runs on: RPC calls, and the plain routes that touch files. Each request goes to the gRPC-Web
// endpoint or to the router; a call learns of a client that leaves, a deadline that passes or a
// stop through its call context.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "app/web/http/limits.h"
#include "app/web/http/router.h"
#include "app/web/rpc/server.h"

namespace app::web::http {

class HttpServer {
 public:
  // The router and the RPC server must outlive the server and every call it started.
  HttpServer(const HttpRouter& router, const rpc::Server& rpc, ServerLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Serves `addr` ("host:port") until listening or serving fails, and returns that failure's
  // text, or until Stop, and returns "". Once only.
  std::string Serve(std::string_view addr);

  // From any thread: accepts no more connections, cancels every open call (a stream ends, a
  // running call's client stops waiting), closes idle connections, waits `grace` for the calls'
  // last bytes to leave, and makes Serve return.
  void Stop(std::chrono::milliseconds grace);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace app::web::http
