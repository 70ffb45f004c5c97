// The RPC server: a table from method path ("/Service/Name") to a handler that decodes the request
// message, runs the implementation and answers through the call. Built once at start, read-only
// afterwards, so concurrent lookups need no lock.
#pragma once

#include <google/protobuf/message.h>

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "app/web/rpc/call_context.h"
#include "app/web/rpc/status.h"

namespace app::web::rpc {

// One call as its handler sees it: the context, the response messages, and the end. The
// transport implements it. Thread-safety: every member may be called from any thread.
class Call {
 public:
  virtual ~Call() = default;
  virtual CallContext& Context() = 0;
  // Queues one serialized response message; false when it could not be delivered (the client is
  // gone, or too much is waiting for it). Callers may ignore that.
  virtual bool Send(std::string serialized_message) = 0;
  // Ends the call with `status`. Only the first Finish counts.
  virtual void Finish(Status status) = 0;
};

// The sending side of a server-streaming call, typed by its response message. A stream that stays
// open after its handler returned (RPC server `AddOpenStream`) is held through a shared pointer
// and ended with Finish.
template <class Response>
class ServerWriter {
 public:
  explicit ServerWriter(std::shared_ptr<Call> call) : call_(std::move(call)) {}
  bool Send(const Response& message) { return call_->Send(message.SerializeAsString()); }
  CallContext& Context() { return call_->Context(); }
  void Finish(Status status) { call_->Finish(std::move(status)); }

 private:
  std::shared_ptr<Call> call_;
};

class Server {
 public:
  // Runs a call: decodes `request_bytes`, runs the implementation and finishes the call, now or
  // (an open stream) later. May block while the implementation works.
  using RawHandler =
      std::function<void(std::string_view request_bytes, const std::shared_ptr<Call>& call)>;

  // Registers a unary method of `service`: the implementation fills `response` and returns a
  // status.
  template <class Request, class Response>
  void AddUnary(std::string_view service, std::string_view method,
                std::function<Status(const Request&, Response&, CallContext&)> implementation);

  // Registers a server-streaming method whose implementation sends through the writer and returns
  // the call's status when it is done.
  template <class Request, class Response>
  void AddServerStream(
      std::string_view service, std::string_view method,
      std::function<Status(const Request&, ServerWriter<Response>&)> implementation);

  // Registers a server-streaming method whose implementation keeps the writer and returns at
  // once; the stream stays open, holding no thread, until the implementation finishes it (it must,
  // at the latest when the call's context is cancelled).
  template <class Request, class Response>
  void AddOpenStream(
      std::string_view service, std::string_view method,
      std::function<void(const Request&, std::shared_ptr<ServerWriter<Response>>)> implementation);

  // The handler for a full method path (never null), or the status saying why there is none.
  std::expected<const RawHandler*, Status> Find(std::string_view path) const;

 private:
  void Add(std::string_view service, std::string_view method, RawHandler handler);

  std::map<std::string, RawHandler, std::less<>> methods_;
  std::map<std::string, bool, std::less<>> services_;
};

// The status of a request message that does not parse.
Status UnparsableRequest();

template <class Request>
bool ParseRequest(std::string_view bytes, Request& request) {
  return request.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
}

template <class Request, class Response>
void Server::AddUnary(
    std::string_view service, std::string_view method,
    std::function<Status(const Request&, Response&, CallContext&)> implementation) {
  Add(service, method,
      [implementation = std::move(implementation)](std::string_view bytes,
                                                   const std::shared_ptr<Call>& call) {
        Request request;
        if (!ParseRequest(bytes, request)) return call->Finish(UnparsableRequest());
        Response response;
        Status status = implementation(request, response, call->Context());
        if (status.ok()) call->Send(response.SerializeAsString());
        call->Finish(std::move(status));
      });
}

template <class Request, class Response>
void Server::AddServerStream(
    std::string_view service, std::string_view method,
    std::function<Status(const Request&, ServerWriter<Response>&)> implementation) {
  Add(service, method,
      [implementation = std::move(implementation)](std::string_view bytes,
                                                   const std::shared_ptr<Call>& call) {
        Request request;
        if (!ParseRequest(bytes, request)) return call->Finish(UnparsableRequest());
        ServerWriter<Response> writer(call);
        call->Finish(implementation(request, writer));
      });
}

template <class Request, class Response>
void Server::AddOpenStream(
    std::string_view service, std::string_view method,
    std::function<void(const Request&, std::shared_ptr<ServerWriter<Response>>)> implementation) {
  Add(service, method,
      [implementation = std::move(implementation)](std::string_view bytes,
                                                   const std::shared_ptr<Call>& call) {
        Request request;
        if (!ParseRequest(bytes, request)) return call->Finish(UnparsableRequest());
        implementation(request, std::make_shared<ServerWriter<Response>>(call));
      });
}

}  // namespace app::web::rpc
