// gRPC-Web calls of the service's contract over the loopback HTTP client: a unary call and a
// server stream, in the binary form, framed by the service's own codec (web/grpcweb). A message
// is handed over as serialized bytes; the typed helpers parse the generated messages. A call
// that ends with a status other than OK fails with the status message as its error text (the
// service puts its fixed error names there). One object per call; not thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/base/error.h"
#include "app/client/http_client.h"
#include "app/web/grpcweb/frame_codec.h"

namespace app::client {

// Where calls go and how their waits behave.
struct Endpoint {
  std::uint16_t port = 0;
  WaitPolicy policy;  // for every read of an answer; connecting takes at most kConnectLimit
};

inline constexpr std::chrono::milliseconds kConnectLimit{3000};

// A server-streaming call (or a unary one read as a stream of one message).
class ServerStream {
 public:
  // Connects and sends the request to /Service/<method>; nothing is read yet.
  static std::expected<std::unique_ptr<ServerStream>, Error> Open(const Endpoint& endpoint,
                                                                  std::string_view method,
                                                                  std::string request);

  // The waits from now on follow `policy` (e.g. after a stop request, one that ignores it).
  void SetPolicy(WaitPolicy policy);

  // The next message's bytes; nothing once the call ended with status OK. Failing with
  // errorInterrupted (a stop request) leaves the stream open: a later Next goes on reading it.
  std::expected<std::optional<std::string>, Error> Next();

 private:
  ServerStream(std::string method, std::unique_ptr<HttpConnection> connection);
  Error ReadFrames();
  Error Finish(const web::grpcweb::Frame& trailer);

  std::string method_;
  std::unique_ptr<HttpConnection> connection_;
  // The service's answers are trusted further than its requests: an Include of a large folder
  // lists every new record in one message, well past the 4 MiB a request may have.
  web::grpcweb::FrameDecoder decoder_{false, {.max_message_bytes = std::size_t{1} << 30}};
  std::deque<web::grpcweb::Frame> frames_;
  bool head_read_ = false;
  bool ended_ = false;
};

// A unary call: exactly one message, then status OK.
std::expected<std::string, Error> UnaryCall(const Endpoint& endpoint, std::string_view method,
                                            std::string request);

// Typed forms over the generated messages.
template <class Response, class Request>
std::expected<Response, Error> Call(const Endpoint& endpoint, std::string_view method,
                                    const Request& request) {
  auto bytes = UnaryCall(endpoint, method, request.SerializeAsString());
  if (!bytes) return std::unexpected(bytes.error());
  Response response;
  if (!response.ParseFromString(*bytes)) {
    return std::unexpected(Error::New(std::string(method) + ": the answer does not parse"));
  }
  return response;
}

template <class Response>
std::expected<std::optional<Response>, Error> NextMessage(ServerStream& stream,
                                                          std::string_view method) {
  auto bytes = stream.Next();
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::optional<Response>();
  Response response;
  if (!response.ParseFromString(**bytes)) {
    return std::unexpected(Error::New(std::string(method) + ": a message does not parse"));
  }
  return std::optional<Response>(std::move(response));
}

}  // namespace app::client
