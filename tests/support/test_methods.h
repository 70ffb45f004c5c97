// The RPC methods the HTTP server's tests and its fuzz target run behind the real front door,
// under the service "Test": each shows one way a call can go (answered, streamed, held open,
// running long, thrown out of, dropped without a status). Registering is done before serving;
// the handlers are then safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "app/web/rpc/server.h"
#include "rpc.pb.h"

namespace test_support {

// Adds to `server`:
// - Echo (unary): answers its IdsRequest as it came;
// - Count (server stream): one Tick per id, its timestamp the id (eight at most);
// - Forever (open stream): sends one Tick (timestamp 7), then stays open until its context is
//   cancelled (the client leaves, a deadline passes, the server stops) and ends with OK;
// - Hold (unary): waits up to 20 s for its context to be cancelled, then answers OK;
// - Throw (unary): throws "a bug in a method";
// - Drop (open stream): lets go of its writer without finishing the call.
inline void AddTestMethods(app::web::rpc::Server& server) {
  namespace rpc = app::web::rpc;
  server.AddUnary<IdsRequest, IdsRequest>(
      "Test", "Echo", [](const IdsRequest& request, IdsRequest& response, rpc::CallContext&) {
        response = request;
        return rpc::Status{};
      });
  server.AddServerStream<IdsRequest, Tick>(
      "Test", "Count", [](const IdsRequest& request, rpc::ServerWriter<Tick>& writer) {
        for (int i = 0; i < request.ids_size() && i < 8; ++i) {
          Tick tick;
          tick.set_timestamp(static_cast<std::int64_t>(request.ids(i)));
          writer.Send(tick);
        }
        return rpc::Status{};
      });
  server.AddOpenStream<EmptyRequest, Tick>(
      "Test", "Forever", [](const EmptyRequest&, std::shared_ptr<rpc::ServerWriter<Tick>> writer) {
        writer->Context().OnCancel([writer] { writer->Finish({}); });
        Tick tick;
        tick.set_timestamp(7);
        writer->Send(tick);
      });
  server.AddUnary<EmptyRequest, Tick>("Test", "Hold",
                                      [](const EmptyRequest&, Tick&, rpc::CallContext& context) {
                                        context.WaitFor(std::chrono::seconds(20));
                                        return rpc::Status{};
                                      });
  server.AddUnary<EmptyRequest, Tick>(
      "Test", "Throw", [](const EmptyRequest&, Tick&, rpc::CallContext&) -> rpc::Status {
        throw std::runtime_error("a bug in a method");
      });
  server.AddOpenStream<EmptyRequest, Tick>(
      "Test", "Drop", [](const EmptyRequest&, std::shared_ptr<rpc::ServerWriter<Tick>>) {});
}

}  // namespace test_support
