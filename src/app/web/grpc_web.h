// The gRPC-Web side of the front door, free of sockets: which requests are gRPC-Web, the response
// headers they get, and turning a request body into a method handler plus its request message.
// Stateless; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "app/web/http_types.h"
#include "app/web/rpc/server.h"

namespace app::web {

// POST with a Content-Type that begins with "application/grpc-web" (byte-exact prefix).
bool IsGrpcWebRequest(const Request& request);

// True for the base64 text form ("application/grpc-web-text...").
bool IsGrpcWebTextRequest(const Request& request);

// The headers of every gRPC-Web response: content type of the request's family, the two
// permissive CORS headers, Vary and the exposed header names.
std::vector<HeaderField> GrpcWebResponseHeaders(bool text_form);

struct PreparedCall {
  const rpc::Server::RawHandler* handler = nullptr;  // null: answer `status` at once
  rpc::Status status;
  std::string message;  // the request message's bytes
};

// Finds the method and decodes the one request message of the body. Unknown methods answer
// UNIMPLEMENTED, an oversized message RESOURCE_EXHAUSTED, a malformed body INTERNAL.
PreparedCall PrepareGrpcWebCall(const rpc::Server& server, const Request& request);

}  // namespace app::web
