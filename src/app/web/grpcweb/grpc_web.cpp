/*
 * Recognises gRPC-Web requests, supplies their response headers, parses their timeout and decodes
 * their body. The body goes through a reader that is fed pieces in order and then finished once,
 * which yields the message or the status to answer. Preparing a call finds the method first, so an
 * unknown path is answered without decoding, and then runs the whole body through such a reader.
 */
#include "app/web/grpcweb/grpc_web.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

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
  // Both arrays are static, so the returned span and the views in it stay valid after the call.
  return text_form ? std::span<const ResponseHeader>(kText)
                   : std::span<const ResponseHeader>(kBinary);
}

std::optional<std::chrono::nanoseconds> ParseGrpcTimeout(std::string_view value) {
  // One to eight digits plus the unit. The limit keeps amount at 99,999,999 or less, so neither
  // the loop nor the multiplication by 3600 below can overflow 64 bits.
  if (value.size() < 2 || value.size() > 9) return std::nullopt;
  std::int64_t amount = 0;
  for (char c : value.substr(0, value.size() - 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    amount = amount * 10 + (c - '0');
  }
  using namespace std::chrono;
  // Eight digits of hours pass what nanoseconds can count: a century is as good as forever.
  constexpr std::int64_t kCenturySeconds = std::int64_t{100} * 365 * 24 * 3600;
  // The cap is applied in seconds, before the conversion that could overflow: "99999999H" is
  // 359,999,996,400 s and becomes 3,153,600,000 s, about 3.15e18 ns, which still fits. The units
  // below a second need no cap, as eight digits of milliseconds are only about 1e14 ns.
  auto in_seconds = [&](std::int64_t unit) -> nanoseconds {
    return duration_cast<nanoseconds>(seconds(std::min(amount * unit, kCenturySeconds)));
  };
  switch (value.back()) {
    case 'H':
      return in_seconds(3600);
    case 'M':
      return in_seconds(60);
    case 'S':
      return in_seconds(1);
    case 'm':
      return duration_cast<nanoseconds>(milliseconds(amount));
    case 'u':
      return duration_cast<nanoseconds>(microseconds(amount));
    case 'n':
      return nanoseconds(amount);
    default:
      return std::nullopt;
  }
}

// With max_messages at 1, the header of a second data frame is already an error, so frames_ holds
// at most one frame and Finish only has to test for none.
RequestReader::RequestReader(bool text_form)
    : decoder_(text_form, DecodeLimits{.max_messages = 1, .keep_trailers = false}) {}

bool RequestReader::Feed(std::string_view bytes) {
  if (error_ == DecodeError::None) error_ = decoder_.Feed(bytes, frames_);
  return error_ == DecodeError::None;
}

std::expected<std::string, rpc::Status> RequestReader::Finish() {
  if (error_ == DecodeError::None) error_ = decoder_.Finish();
  // Errors are tested before frames_, because a complete message may already be stored when a
  // later part of the body is refused.
  if (error_ == DecodeError::TooLarge) {
    return std::unexpected(rpc::Status{
        rpc::StatusCode::kResourceExhausted,
        fmt::format("grpc: received message larger than max ({} bytes)", kMaxMessageBytes)});
  }
  if (error_ != DecodeError::None) {
    return std::unexpected(
        rpc::Status{rpc::StatusCode::kInternal, std::string(DescribeDecodeError(error_))});
  }
  if (frames_.empty()) {
    return std::unexpected(
        rpc::Status{rpc::StatusCode::kInternal, "grpc-web: the request carries no message"});
  }
  // Moves the payload out of the stored frame, so a successful Finish can hand over the message
  // only once.
  return std::move(frames_.front().payload);
}

PreparedCall PrepareGrpcWebCall(const rpc::Server& server, std::string_view path, bool text_form,
                                std::string_view body) {
  PreparedCall call;
  auto handler = server.Find(path);
  if (!handler) {
    call.status = std::move(handler.error());
    return call;
  }
  call.handler = *handler;
  RequestReader reader(text_form);
  // The result can be ignored: the reader remembers a refusal and Finish reports it.
  reader.Feed(body);
  auto message = reader.Finish();
  if (!message) {
    // The lookup had already set the handler; null is what tells the caller to answer with the
    // status.
    call.handler = nullptr;
    call.status = std::move(message.error());
    return call;
  }
  call.message = *std::move(message);
  return call;
}

}  // namespace app::web::grpcweb
