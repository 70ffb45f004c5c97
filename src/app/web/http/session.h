// One client connection as the listener sees it: started once, shut down by a stop, closed when
// it idles near the descriptor limit. It is made of three parts, each in its own file: the
// connection that reads requests and answers plain ones (connection.h), the exchange of one
// gRPC-Web call (call_exchange.h) and the sender of a file body (file_sender.h). Everything a
// session does runs on its strand; calls and pool work reach it by posting there. Internal to the
// HTTP server (and its fuzz target): with the listener, the only code that sees sockets.
#pragma once

// clang-format off
#include <utility>  // before Boost: Asio needs std::exchange under C++20 and later
// clang-format on

#include <boost/asio.hpp>
#include <cstdint>
#include <memory>

#include "app/base/work_pool.h"
#include "app/web/http/limits.h"
#include "app/web/http/router.h"
#include "app/web/rpc/server.h"

namespace app::web::http {

// What every session of a server shares; all of it outlives the sessions and their work.
struct SessionParts {
  const ServerLimits& limits;
  const HttpRouter& router;
  const rpc::Server& rpc;
  base::WorkPool& calls;  // RPC calls
  base::WorkPool& files;  // plain routes that run off the io threads, file read-ahead
};

class Session {
 public:
  virtual ~Session() = default;

  // Starts reading the first request.
  virtual void Start() = 0;
  // The server stops: an open call is cancelled (its status still goes out), then the connection
  // closes; an idle one closes at once.
  virtual void Shutdown() = 0;
  // Closes the connection if it is still waiting for (the header of) a request: the listener
  // frees descriptors this way near the limit.
  virtual void CloseIfIdle() = 0;
  // Since when (steady clock, nanoseconds) the connection has waited for a request; 0 while a
  // request is being answered.
  virtual std::int64_t IdleSince() const = 0;
};

// A session for an accepted connection; its strand is the socket's executor.
std::shared_ptr<Session> MakeSession(boost::asio::ip::tcp::socket socket,
                                     const SessionParts& parts);

}  // namespace app::web::http
