/*
 * Carries one gRPC-Web call over one HTTP connection. Open sends the request; Next hands out
 * queued message frames and has ReadFrames fetch more when the queue is empty. The trailer frame
 * goes to Finish, which drops the connection and turns the status into success or an error.
 * UnaryCall reads the same kind of stream and insists on a single message. Once ended_ is set the
 * connection is gone, so Next must not read again.
 */
#include "app/client/grpc_call.h"

#include <fmt/format.h>

#include <charconv>

#include "app/base/text.h"
#include "app/client/errors.h"

namespace app::client {
namespace {

namespace grpcweb = web::grpcweb;

struct Status {
  // Stays -1 when no usable status was found; as only 0 means OK, such a trailer fails the call.
  int code = -1;
  std::string message;
};

// "grpc-status: N\r\ngrpc-message: M\r\n" (lines in any order, names in any case).
Status ParseTrailer(std::string_view block) {
  Status status;
  while (!block.empty()) {
    const std::size_t end = block.find("\r\n");
    std::string_view line = block.substr(0, end);
    // A last line without a line break is still parsed; emptying the block then ends the loop.
    block = end == std::string_view::npos ? std::string_view() : block.substr(end + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = base::Trim(line.substr(0, colon));
    const std::string_view value = base::Trim(line.substr(colon + 1));
    if (base::EqualsIgnoreCase(name, "grpc-status")) {
      int code = -1;
      const auto [end_of_number, error] = std::from_chars(value.begin(), value.end(), code);
      // The whole value must be a number: "0x" parses as 0 but stops at the x, so it yields -1 and
      // not a false OK.
      status.code = error == std::errc() && end_of_number == value.end() ? code : -1;
    } else if (base::EqualsIgnoreCase(name, "grpc-message")) {
      status.message = base::PercentDecode(value);
    }
  }
  return status;
}

// A message from the service is passed on bare, without the method name, so that callers can match
// its fixed error names exactly.
Error StatusError(std::string_view method, const Status& status) {
  if (!status.message.empty()) return Error::New(status.message);
  return Error::New(fmt::format("{}: the call ended with gRPC status {}", method, status.code));
}

}  // namespace

ServerStream::ServerStream(std::string method, std::unique_ptr<HttpConnection> connection)
    : method_(std::move(method)), connection_(std::move(connection)) {}

std::expected<std::unique_ptr<ServerStream>, Error> ServerStream::Open(const Endpoint& endpoint,
                                                                       std::string_view method,
                                                                       std::string request) {
  auto connection = HttpConnection::Open(endpoint.port, kConnectLimit, endpoint.policy);
  if (!connection) return std::unexpected(connection.error());
  HttpRequest http{.method = "POST",
                   .target = fmt::format("/Service/{}", method),
                   .headers = {{"Content-Type", "application/grpc-web+proto"},
                               {"Accept", "application/grpc-web+proto"},
                               {"X-Grpc-Web", "1"},
                               {"Connection", "close"}},
                   .body = grpcweb::EncodeDataFrame(request, false)};
  if (Error error = (*connection)->Send(http)) return std::unexpected(error);
  return std::unique_ptr<ServerStream>(
      new ServerStream(std::string(method), std::move(*connection)));
}

void ServerStream::SetPolicy(WaitPolicy policy) {
  // The connection is released when the call ends, so a policy set after that is ignored.
  if (connection_) connection_->SetPolicy(std::move(policy));
}

// Makes at most one body read per call. A piece may hold only part of a frame and so add nothing
// to the queue, which is why Next calls this in a loop.
Error ServerStream::ReadFrames() {
  if (!head_read_) {
    auto head = connection_->ReadHead();
    if (!head) return head.error();
    // Set only once the head has arrived, so a wait for it that was interrupted is taken up again
    // by the next call.
    head_read_ = true;
    if (head->status != 200) {
      return Error::New(fmt::format("{}: the service answered HTTP {}", method_, head->status));
    }
    // A trailers-only answer carries its status in the head.
    if (std::string_view code = head->Header("grpc-status"); !code.empty() && code != "0") {
      // Rebuilding the head's fields as trailer text lets one parser serve both routes, including
      // the percent-decoding of the message.
      return StatusError(method_,
                         ParseTrailer(fmt::format("grpc-status: {}\r\ngrpc-message: {}\r\n", code,
                                                  head->Header("grpc-message"))));
    }
  }
  auto piece = connection_->ReadBody();
  if (!piece) return piece.error();
  // The body is over and no trailer was met. This is an error even when the last frame was
  // complete, because success is only ever reported by a trailer.
  if (!*piece) {
    if (grpcweb::DecodeError error = decoder_.Finish(); error != grpcweb::DecodeError::None) {
      return Error::New(fmt::format("{}: {}", method_, grpcweb::DescribeDecodeError(error)));
    }
    return Error::New(fmt::format("{}: the answer ended without a status", method_));
  }
  std::vector<grpcweb::Frame> frames;
  grpcweb::DecodeError error = decoder_.Feed(**piece, frames);
  for (auto& frame : frames) frames_.push_back(std::move(frame));
  if (error != grpcweb::DecodeError::None) {
    return Error::New(fmt::format("{}: {}", method_, grpcweb::DescribeDecodeError(error)));
  }
  return {};
}

Error ServerStream::Finish(const grpcweb::Frame& trailer) {
  // Set before the status is judged, so a failed call ends the stream too and no later Next
  // touches the released connection.
  ended_ = true;
  connection_.reset();
  const Status status = ParseTrailer(trailer.payload);
  if (status.code == 0) return {};
  return StatusError(method_, status);
}

std::expected<std::optional<std::string>, Error> ServerStream::Next() {
  while (!ended_) {
    // The queue is emptied before more is read: if one piece brought two messages and the trailer,
    // three calls of Next are served from it without waiting on the network.
    if (!frames_.empty()) {
      grpcweb::Frame frame = std::move(frames_.front());
      frames_.pop_front();
      if (!frame.IsTrailer()) return std::optional<std::string>(std::move(frame.payload));
      if (Error error = Finish(frame)) return std::unexpected(error);
      break;
    }
    if (Error error = ReadFrames()) {
      // A stop request only cuts the wait short: nothing was lost, and the reads after it (the
      // outcomes the service still sends while it stops) go on where this one ended.
      if (error != errorInterrupted) {
        // Any other error is final: the stream is marked as ended and its connection closed.
        ended_ = true;
        connection_.reset();
      }
      return std::unexpected(error);
    }
  }
  return std::optional<std::string>();
}

// Takes the first message, then calls Next again, because the status follows the message. A
// message followed by status 5 is therefore a failure, and the message is dropped.
std::expected<std::string, Error> UnaryCall(const Endpoint& endpoint, std::string_view method,
                                            std::string request) {
  auto stream = ServerStream::Open(endpoint, method, std::move(request));
  if (!stream) return std::unexpected(stream.error());
  auto message = (*stream)->Next();
  if (!message) return std::unexpected(message.error());
  // The call ended with status OK but brought no message, so there is nothing to return.
  if (!*message) {
    return std::unexpected(Error::New(fmt::format("{}: the answer carries no message", method)));
  }
  auto end = (*stream)->Next();
  if (!end) return std::unexpected(end.error());
  // A second message breaks the one-answer rule and fails the call, rather than being silently
  // ignored.
  if (*end) return std::unexpected(Error::New(fmt::format("{}: more than one answer", method)));
  return std::move(**message);
}

}  // namespace app::client
