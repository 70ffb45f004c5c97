/*
 * Recognises gRPC-Web requests, builds their response headers and prepares a call in two steps:
 * the method is looked up by path, then the whole body is decoded and must yield one message. A
 * failure in either step leaves a null handler and the status to answer, so the handler has to be
 * tested before the message is used.
 */
#include "app/web/grpc_web.h"

#include <fmt/format.h>

#include "app/web/grpcweb/frame_codec.h"

namespace app::web {

bool IsGrpcWebRequest(const Request& request) {
  return request.method == "POST" &&
         request.Header("Content-Type").starts_with("application/grpc-web");
}

// Looks at the content type alone; this longer prefix also satisfies the one in IsGrpcWebRequest,
// so a text-form POST passes both tests.
bool IsGrpcWebTextRequest(const Request& request) {
  return request.Header("Content-Type").starts_with("application/grpc-web-text");
}

std::vector<HeaderField> GrpcWebResponseHeaders(bool text_form) {
  return {
      {"Access-Control-Allow-Origin", "*"},
      {"Access-Control-Allow-Headers", "*"},
      {"Access-Control-Expose-Headers", "Content-Type, Grpc-Status, Grpc-Message"},
      {"Content-Type",
       text_form ? "application/grpc-web-text+proto" : "application/grpc-web+proto"},
      {"Vary", "Origin"},
  };
}

PreparedCall PrepareGrpcWebCall(const rpc::Server& server, const Request& request) {
  PreparedCall call;
  call.handler = server.Find(request.path, call.status);
  if (call.handler == nullptr) return call;

  grpcweb::FrameDecoder decoder(IsGrpcWebTextRequest(request));
  std::vector<grpcweb::Frame> frames;
  grpcweb::DecodeError error = decoder.Feed(request.body, frames);
  // Feed accepts a body that stops inside a frame, since more bytes could follow; Finish turns
  // that into an error.
  if (error == grpcweb::DecodeError::None) error = decoder.Finish();
  auto fail = [&](rpc::StatusCode code, std::string message) {
    call.handler = nullptr;
    call.status = {code, std::move(message)};
    return call;
  };
  if (error == grpcweb::DecodeError::TooLarge) {
    return fail(rpc::StatusCode::kResourceExhausted,
                fmt::format("grpc: received message larger than max ({} bytes)",
                            grpcweb::kMaxMessageBytes));
  }
  if (error != grpcweb::DecodeError::None) {
    return fail(rpc::StatusCode::kInternal, std::string(grpcweb::DescribeDecodeError(error)));
  }
  // These pointers refer into frames, which must not grow from here on. Trailer frames are left
  // out of the count, so a body with one message and one trailer passes.
  std::vector<grpcweb::Frame*> messages;
  for (auto& frame : frames) {
    if (!frame.IsTrailer()) messages.push_back(&frame);
  }
  if (messages.size() != 1) {
    return fail(rpc::StatusCode::kInternal,
                messages.empty() ? "grpc-web: the request carries no message"
                                 : "grpc-web: a unary request carries more than one message");
  }
  call.message = std::move(messages.front()->payload);
  return call;
}

}  // namespace app::web
