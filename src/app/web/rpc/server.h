// The RPC server: a table from method path ("/Service/Name") to a handler that decodes the request
// message, runs the implementation and sends response messages through a sink. Built once at start,
// read-only afterwards, so concurrent lookups need no lock.
#pragma once

#include <google/protobuf/message.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "app/web/rpc/call_context.h"
#include "app/web/rpc/status.h"

namespace app::web::rpc {

// Receives the serialized response messages of one call, in order. Send returns false when the
// message could not be delivered (the client is gone); callers may ignore that.
class MessageSink {
 public:
  virtual ~MessageSink() = default;
  virtual bool Send(std::string serialized_message) = 0;
};

// The sending side of a server-streaming call, typed by its response message.
template <class Response>
class ServerWriter {
 public:
  ServerWriter(MessageSink& sink, CallContext& context) : sink_(sink), context_(context) {}
  bool Send(const Response& message) { return sink_.Send(message.SerializeAsString()); }
  CallContext& Context() { return context_; }

 private:
  MessageSink& sink_;
  CallContext& context_;
};

class Server {
 public:
  using RawHandler =
      std::function<Status(std::string_view request_bytes, CallContext&, MessageSink&)>;

  // Registers a unary method of `service`: the implementation fills `response` and returns a status.
  template <class Request, class Response>
  void AddUnary(std::string_view service, std::string_view method,
                std::function<Status(const Request&, Response&, CallContext&)> implementation);

  // Registers a server-streaming method: the implementation sends through the writer.
  template <class Request, class Response>
  void AddServerStream(std::string_view service, std::string_view method,
                       std::function<Status(const Request&, ServerWriter<Response>&)> implementation);

  // The handler for a full method path, or a status saying why there is none.
  const RawHandler* Find(std::string_view path, Status& not_found) const;

 private:
  void Add(std::string_view service, std::string_view method, RawHandler handler);

  std::map<std::string, RawHandler, std::less<>> methods_;
  std::map<std::string, bool, std::less<>> services_;
};

// The status of a request message that does not parse.
Status UnparsableRequest();

template <class Request, class Response>
void Server::AddUnary(std::string_view service, std::string_view method,
                      std::function<Status(const Request&, Response&, CallContext&)> implementation) {
  Add(service, method,
      [implementation = std::move(implementation)](std::string_view bytes, CallContext& context,
                                                   MessageSink& sink) -> Status {
        Request request;
        if (!request.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
          return UnparsableRequest();
        }
        Response response;
        Status status = implementation(request, response, context);
        if (status.ok()) sink.Send(response.SerializeAsString());
        return status;
      });
}

template <class Request, class Response>
void Server::AddServerStream(
    std::string_view service, std::string_view method,
    std::function<Status(const Request&, ServerWriter<Response>&)> implementation) {
  Add(service, method,
      [implementation = std::move(implementation)](std::string_view bytes, CallContext& context,
                                                   MessageSink& sink) -> Status {
        Request request;
        if (!request.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
          return UnparsableRequest();
        }
        ServerWriter<Response> writer(sink, context);
        return implementation(request, writer);
      });
}

}  // namespace app::web::rpc
