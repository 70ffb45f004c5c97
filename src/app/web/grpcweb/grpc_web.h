// The gRPC-Web side of the front door, free of sockets and of HTTP types: which requests are
// gRPC-Web, the response headers they get, and turning a request body into a method handler plus
// its request message. Stateless; safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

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
