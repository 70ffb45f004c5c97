#include "app/web/tolm_rpc.h"

#include <chrono>

namespace app::web {
namespace {

constexpr std::string_view kServiceName = "Service";

rpc::Status NotImplemented(std::string_view method) {
  return {rpc::StatusCode::kUnimplemented, std::string("method ") + std::string(method) +
                                               " not implemented"};
}

template <class Request, class Response>
void AddUnimplementedUnary(rpc::Server& server, std::string_view method) {
  server.AddUnary<Request, Response>(
      kServiceName, method,
      [method](const Request&, Response&, rpc::CallContext&) { return NotImplemented(method); });
}

template <class Request, class Response>
void AddUnimplementedStream(rpc::Server& server, std::string_view method) {
  server.AddServerStream<Request, Response>(
      kServiceName, method,
      [method](const Request&, rpc::ServerWriter<Response>&) { return NotImplemented(method); });
}

}  // namespace

rpc::Status TolmRPC::SubscribeTick(const EmptyRequest&, rpc::ServerWriter<Tick>& stream) {
  using namespace std::chrono;
  // The wait starts after each send, so ticks are one second plus the send time apart.
  while (!stream.Context().WaitFor(seconds(1))) {
    Tick tick;
    tick.set_timestamp(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
    stream.Send(tick);  // a failed send is ignored; the loop ends with the call
  }
  return {};
}

void RegisterServiceServer(rpc::Server& server, TolmRPC& service) {
  AddUnimplementedUnary<CompressRequest, SuccessResponse>(server, "Compress");
  AddUnimplementedUnary<IdsRequest, SuccessResponse>(server, "Restore");
  AddUnimplementedUnary<IdsRequest, SuccessResponse>(server, "Remove");
  AddUnimplementedUnary<CompressSyncRequest, CompressSyncResponse>(server, "CompressSync");
  AddUnimplementedStream<IncludeRequest, IncludeProgressResponse>(server, "Include");
  AddUnimplementedStream<EmptyRequest, CompressProgressResponse>(server, "CompressProgress");
  server.AddServerStream<EmptyRequest, Tick>(
      kServiceName, "SubscribeTick",
      [&service](const EmptyRequest& request, rpc::ServerWriter<Tick>& stream) {
        return service.SubscribeTick(request, stream);
      });
}

}  // namespace app::web
