#include "app/web/tolm_rpc.h"

#include <chrono>

#include "app/task/compress_sync.h"
#include "app/util/utf8.h"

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

rpc::Status TolmRPC::CompressSync(const CompressSyncRequest& request,
                                  CompressSyncResponse& response, rpc::CallContext&) {
  // A request without options behaves as one with an empty options record.
  const CompressOptions& options =
      request.has_options() ? request.options() : CompressOptions::default_instance();
  task::CompressSyncResult result = task::CompressSync(request.path(), options);
  if (result.err) return {rpc::StatusCode::kUnknown, util::MakeUtf8Valid(result.err.Text())};
  response.set_status(CompressSyncResponse::SUCCESS);
  response.set_compressed_size(result.size);
  response.set_compressed_path(result.outputPath);
  response.set_type(result.format);
  return {};
}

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
  server.AddUnary<CompressSyncRequest, CompressSyncResponse>(
      kServiceName, "CompressSync",
      [&service](const CompressSyncRequest& request, CompressSyncResponse& response,
                 rpc::CallContext& context) {
        return service.CompressSync(request, response, context);
      });
  AddUnimplementedStream<IncludeRequest, IncludeProgressResponse>(server, "Include");
  AddUnimplementedStream<EmptyRequest, CompressProgressResponse>(server, "CompressProgress");
  server.AddServerStream<EmptyRequest, Tick>(
      kServiceName, "SubscribeTick",
      [&service](const EmptyRequest& request, rpc::ServerWriter<Tick>& stream) {
        return service.SubscribeTick(request, stream);
      });
}

}  // namespace app::web
