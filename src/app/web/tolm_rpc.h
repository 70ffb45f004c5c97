// TolmRPC implements the RPC service `Service`: the only way the front end changes anything in the
// service. One value is shared by every call; each call runs on a thread of its own.
#pragma once

#include "app/web/rpc/server.h"
#include "rpc.pb.h"

namespace app::web {

class TolmRPC {
 public:
  // Compresses one file that is not managed; every failure is status UNKNOWN with its text.
  rpc::Status CompressSync(const CompressSyncRequest& request, CompressSyncResponse& response,
                           rpc::CallContext& context);

  // Sends the service clock (whole Unix seconds) once a second until the client goes away.
  rpc::Status SubscribeTick(const EmptyRequest& request, rpc::ServerWriter<Tick>& stream);
};

// Puts every method of `Service` into the server's table, bound to `service`.
void RegisterServiceServer(rpc::Server& server, TolmRPC& service);

}  // namespace app::web
