// One client connection, the Session of session.h: reads each request within the limits of
// limits.h, refuses requests for other hosts and oversized ones, answers plain requests through
// the router (on the io thread, or on the file pool for routes that touch files) and, after a
// refusal, reads and drops what the client still sends before it closes. A gRPC-Web request is
// handed to a call exchange (call_exchange.h), a file body to a file sender (file_sender.h); each
// gives the connection back with AnswerDone when its answer is out.
// Thread-safety: everything runs on the connection's strand (its socket's executor); the Session
// members post there and IdleSince may be read from any thread. The parts call the other public
// members from the strand only.
#pragma once

// clang-format off
#include <utility>  // before Boost: Asio needs std::exchange under C++20 and later
// clang-format on

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/web/http/http_types.h"
#include "app/web/http/session.h"

namespace app::web::http {

class CallExchange;

// The parser of a request's header; a part that reads the body takes it over.
using HeaderParser = boost::beast::http::request_parser<boost::beast::http::empty_body>;

class Connection final : public Session, public std::enable_shared_from_this<Connection> {
 public:
  // What the connection is doing. Each transition is written where it happens.
  enum class Phase {
    kWaiting,        // between requests, no byte of the next one yet (idle)
    kReadingHeader,  // a request's header is arriving (idle too, for the listener)
    kReadingBody,    // the body of a plain request
    kRouting,        // its route runs on the file pool
    kAnswering,      // a plain answer is being written
    kSendingFile,    // a file sender has the socket
    kInCall,         // a call exchange has the socket
    kLingering,      // a refusal is out; what the client still sends is dropped, then close
    kClosed,
  };
  // What follows the answer to the current request.
  enum class AfterAnswer { kNextRequest, kClose, kLingerThenClose };

  Connection(boost::asio::ip::tcp::socket socket, const SessionParts& parts);

  void Start() override;
  void Shutdown() override;
  void CloseIfIdle() override;
  std::int64_t IdleSince() const override;

  // For the parts, on the strand.
  boost::beast::tcp_stream& Stream() { return stream_; }
  // The bytes read past the current request: the start of the next one.
  boost::beast::flat_buffer& Buffer() { return buffer_; }
  const SessionParts& Parts() const { return parts_; }
  bool Closed() const { return phase_ == Phase::kClosed; }
  // Whether the connection takes another request after this answer (its head says so).
  bool KeepAlive() const { return after_ == AfterAnswer::kNextRequest; }
  // The request is answered without reading all of it: the connection ends after the answer,
  // lingering first so that the client gets to read it.
  void RefuseRest();
  // Reading the request failed: the client left (close), or sent something that is not HTTP
  // (answer 400, then close).
  void FailRead(boost::system::error_code ec);
  // The part's answer is out (`complete`), or was given up: the next request, or the end.
  void AnswerDone(bool complete);
  // Closes the socket now; every pending operation of the connection and its parts ends.
  void Close();

 private:
  void ReadRequest();
  void ReadHeader();
  void OnHeader(boost::system::error_code ec);
  void RefuseHeader();
  void ReadBody();
  void OnPlainBody(boost::system::error_code ec);
  void Route();
  // Writes `response`; a file body through a file sender whose first `read_ahead` bytes are
  // already in the page cache.
  void Answer(Response response, std::uint64_t read_ahead = 0);
  void Linger();
  void DropInput(std::size_t dropped);

  boost::beast::tcp_stream stream_;
  const SessionParts& parts_;
  std::string peer_;
  boost::beast::flat_buffer buffer_;
  std::optional<HeaderParser> header_parser_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> body_parser_;

  // On the strand only.
  Phase phase_ = Phase::kWaiting;
  AfterAnswer after_ = AfterAnswer::kNextRequest;
  Request request_;
  std::string answer_head_;  // a plain answer on the wire
  std::string answer_body_;
  std::weak_ptr<CallExchange> call_;  // while kInCall
  std::chrono::steady_clock::time_point linger_deadline_;

  // Read by the listener from any thread: since when the connection waits for a request, 0
  // while it answers one.
  std::atomic<std::int64_t> idle_since_{0};
};

}  // namespace app::web::http
