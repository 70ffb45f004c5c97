// One gRPC-Web call on a connection: reads its body as it arrives and decodes it (one message at
// most), finds the method, runs it on the call pool within its deadline, keeps a read pending on
// the socket meanwhile so that it learns when the client leaves, and writes the answer through a
// write queue: the head, each message as a chunk, the trailer. Hands the connection back
// (Connection::AnswerDone) once the answer is out, or closes it when the client is gone.
// Thread-safety: runs on the connection's strand. Send and Finish come from the call's threads
// (through the rpc::Call the handler holds) and post there.
#pragma once

// clang-format off
#include <utility>  // before Boost: Asio needs std::exchange under C++20 and later
// clang-format on

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/web/grpcweb/grpc_web.h"
#include "app/web/http/connection.h"
#include "app/web/http/http_types.h"
#include "app/web/rpc/call_context.h"
#include "app/web/rpc/server.h"

namespace app::web::http {

class CallExchange final : public std::enable_shared_from_this<CallExchange> {
 public:
  // `header`: the parser that read `request`'s header; the body is read on with it.
  CallExchange(std::shared_ptr<Connection> connection, const Request& request,
               HeaderParser&& header);

  // Reads the body, then runs the call.
  void Start();
  // The server stops. True when the answer has begun: the call is cancelled and its status still
  // goes out. False while the body is still being read (the connection just closes).
  bool Stop();

  // From a call's thread: frames one response message and queues it for the client; false when
  // the call is over or too much is already waiting for a slow client.
  bool Send(std::string_view message, const rpc::CallContext& context);
  // From any thread: the call has ended with `status`.
  void Finish(rpc::Status status);

 private:
  // Where the exchange is. kRunning: the head is queued and the handler (or an early status) has
  // the call; kReturned: the status is queued; kEnded: nothing more happens.
  enum class Stage { kReadingBody, kRunning, kReturned, kEnded };

  void ReadBody();
  void OnBodyBytes(boost::system::error_code ec);
  void OnBody(bool refused);
  void BeginAnswer();
  void RunCall(std::string message);
  void EndAnswer(const rpc::Status& status);
  void Watch();
  void OnWatch(boost::system::error_code ec, std::size_t n);
  void ClientLeft();
  void MaybeEnd();
  void End(bool complete);
  // `counted`: already added to queued_bytes_ by the sender. `flush`: start writing now.
  void Enqueue(std::string bytes, bool counted, bool flush = true);
  void WriteQueued();
  void OnWritten(boost::system::error_code ec);
  bool Over() const { return stage_ == Stage::kEnded || connection_->Closed(); }

  const std::shared_ptr<Connection> connection_;
  const bool text_form_;
  // The method, or the status that answers the call at once.
  const std::expected<const rpc::Server::RawHandler*, rpc::Status> handler_;
  // From grpc-timeout: the call's deadline, or the header's text when it does not parse.
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::string malformed_timeout_;

  // On the strand only.
  Stage stage_ = Stage::kReadingBody;
  std::optional<boost::beast::http::request_parser<boost::beast::http::buffer_body>> parser_;
  std::string body_chunk_;
  std::optional<grpcweb::RequestReader> reader_;
  boost::asio::steady_timer deadline_timer_;
  std::shared_ptr<rpc::CallContext> context_;
  bool watching_ = false;  // a read is pending on the socket
  // The write queue: what waits, and what is on the wire (a write is pending while not empty).
  std::deque<std::string> write_queue_;
  std::deque<std::string> in_flight_;
  std::vector<boost::asio::const_buffer> buffers_;

  // Shared with the call's threads.
  std::atomic<bool> gone_{false};  // the client left, or the connection closed
  std::atomic<std::size_t> queued_bytes_{0};
};

}  // namespace app::web::http
