// The gRPC-Web side of the front door, free of sockets and of HTTP types: which requests are
// gRPC-Web, the response headers they get, and turning a request body into a method handler plus
// its request message. Stateless; safe from any thread.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/web/grpcweb/frame_codec.h"
#include "app/web/rpc/server.h"

namespace app::web::grpcweb {

// POST with a Content-Type that begins with "application/grpc-web" (byte-exact prefix).
bool IsGrpcWebRequest(std::string_view method, std::string_view content_type);

// True for the base64 text form ("application/grpc-web-text...").
bool IsGrpcWebText(std::string_view content_type);

struct ResponseHeader {
  std::string_view name;
  std::string_view value;
};

// The headers of every gRPC-Web response: content type of the request's family, the two
// permissive CORS headers, Vary and the exposed header names.
std::span<const ResponseHeader> GrpcWebResponseHeaders(bool text_form);

// The "grpc-timeout" header as gRPC defines it: one to eight digits and a unit (H, M, S, m, u,
// n); nothing for any other text.
std::optional<std::chrono::nanoseconds> ParseGrpcTimeout(std::string_view value);

// The one request message of a gRPC-Web call, decoded from the body as it arrives: one data
// frame is kept, trailer frames are dropped, and the body is refused as soon as it cannot be a
// valid request (a second message, an oversized or compressed frame, bad base64), so memory stays
// at one message whatever a client sends. One per request; not thread-safe.
class RequestReader {
 public:
  explicit RequestReader(bool text_form);

  // Feeds the next bytes of the body; false once the body is refused (Finish says why).
  bool Feed(std::string_view bytes);

  // At the end of the body, or after a refusal: the message's bytes, or the status to answer
  // (RESOURCE_EXHAUSTED for an oversized message, INTERNAL for a malformed body or one without
  // exactly one message).
  std::expected<std::string, rpc::Status> Finish();

 private:
  FrameDecoder decoder_;
  std::vector<Frame> frames_;
  DecodeError error_ = DecodeError::None;
};

struct PreparedCall {
  const rpc::Server::RawHandler* handler = nullptr;  // null: answer `status` at once
  rpc::Status status;
  std::string message;  // the request message's bytes
};

// Finds the method for the request path and decodes the one request message of the body. Unknown
// methods answer UNIMPLEMENTED, an oversized message RESOURCE_EXHAUSTED, a malformed body
// INTERNAL.
PreparedCall PrepareGrpcWebCall(const rpc::Server& server, std::string_view path, bool text_form,
                                std::string_view body);

}  // namespace app::web::grpcweb
