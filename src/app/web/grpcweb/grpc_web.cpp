#include "app/web/grpcweb/grpc_web.h"

#include <fmt/format.h>

#include "app/web/grpcweb/frame_codec.h"

namespace app::web::grpcweb {

bool IsGrpcWebRequest(std::string_view method, std::string_view content_type) {
  return method == "POST" && content_type.starts_with("application/grpc-web");
}

bool IsGrpcWebText(std::string_view content_type) {
  return content_type.starts_with("application/grpc-web-text");
}

std::span<const ResponseHeader> GrpcWebResponseHeaders(bool text_form) {
  static constexpr std::string_view kExposed = "Content-Type, Grpc-Status, Grpc-Message";
  static constexpr ResponseHeader kBinary[] = {
      {"Access-Control-Allow-Origin", "*"},
      {"Access-Control-Allow-Headers", "*"},
      {"Access-Control-Expose-Headers", kExposed},
      {"Content-Type", "application/grpc-web+proto"},
      {"Vary", "Origin"},
  };
  static constexpr ResponseHeader kText[] = {
      {"Access-Control-Allow-Origin", "*"},
      {"Access-Control-Allow-Headers", "*"},
      {"Access-Control-Expose-Headers", kExposed},
      {"Content-Type", "application/grpc-web-text+proto"},
      {"Vary", "Origin"},
  };
  return text_form ? std::span<const ResponseHeader>(kText)
                   : std::span<const ResponseHeader>(kBinary);
}

PreparedCall PrepareGrpcWebCall(const rpc::Server& server, std::string_view path, bool text_form,
                                std::string_view body) {
  PreparedCall call;
  call.handler = server.Find(path, call.status);
  if (call.handler == nullptr) return call;

  FrameDecoder decoder(text_form);
  std::vector<Frame> frames;
  DecodeError error = decoder.Feed(body, frames);
  if (error == DecodeError::None) error = decoder.Finish();
  auto fail = [&](rpc::StatusCode code, std::string message) {
    call.handler = nullptr;
    call.status = {code, std::move(message)};
    return call;
  };
  if (error == DecodeError::TooLarge) {
    return fail(rpc::StatusCode::kResourceExhausted,
                fmt::format("grpc: received message larger than max ({} bytes)", kMaxMessageBytes));
  }
  if (error != DecodeError::None) {
    return fail(rpc::StatusCode::kInternal, std::string(DescribeDecodeError(error)));
  }
  std::vector<Frame*> messages;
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

}  // namespace app::web::grpcweb
