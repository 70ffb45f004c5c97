#include "app/web/http/call_exchange.h"

#include <fmt/format.h>

#include <exception>
#include <limits>

#include "app/base/escaped.h"
#include "app/base/logger.h"
#include "app/web/grpcweb/frame_codec.h"
#include "app/web/http/limits.h"
#include "app/web/http/response_head.h"

namespace app::web::http {
namespace {

namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Each read of the pending read while the call runs.
constexpr std::size_t kWatchBytes = 4096;

// Short enough to need no allocation of its own when memory has run out.
constexpr const char* kOutOfMemory = "out of memory";

// The transport side of one RPC call, as its handler holds it: sends go to the exchange's write
// queue, the end to its trailer. Holds the exchange (and so the connection) while the call is
// open.
class ExchangeCall final : public rpc::Call {
 public:
  ExchangeCall(std::shared_ptr<CallExchange> exchange, std::shared_ptr<rpc::CallContext> context)
      : exchange_(std::move(exchange)), context_(std::move(context)) {}
  // A handler that let go of its call without finishing it (a bug) must not leave the client
  // waiting for good.
  ~ExchangeCall() override {
    if (finished_.load()) return;
    // A destructor must not throw: when memory has run out even for this, the client learns of
    // the end when the connection closes.
    try {
      base::log::Error("rpc: a call was dropped without a status");
      Finish({rpc::StatusCode::kInternal, "grpc: the call ended without a status"});
    } catch (...) {
    }
  }

  rpc::CallContext& Context() override { return *context_; }

  bool Send(std::string serialized_message) override {
    if (finished_.load()) return false;
    return exchange_->Send(serialized_message, *context_);
  }

  void Finish(rpc::Status status) override {
    if (finished_.exchange(true)) return;
    // A call that outlived its deadline ends with DEADLINE_EXCEEDED, whatever its handler said.
    if (context_->Reason() == rpc::CancelReason::kDeadline) {
      status = {rpc::StatusCode::kDeadlineExceeded, "context deadline exceeded"};
    }
    try {
      exchange_->Finish(std::move(status));
    } catch (...) {
      // No memory to hand the end over: a later Finish (at the latest the destructor's) tries
      // again.
      finished_ = false;
      throw;
    }
  }

 private:
  std::shared_ptr<CallExchange> exchange_;
  std::shared_ptr<rpc::CallContext> context_;
  std::atomic<bool> finished_{false};
};

}  // namespace

CallExchange::CallExchange(std::shared_ptr<Connection> connection, const Request& request,
                           HeaderParser&& header)
    : connection_(std::move(connection)),
      text_form_(grpcweb::IsGrpcWebText(request.Header("Content-Type"))),
      handler_(connection_->Parts().rpc.Find(request.path)),
      parser_(std::in_place, std::move(header)),
      deadline_timer_(connection_->Stream().get_executor()) {
  std::string_view timeout = request.Header("grpc-timeout");
  if (!timeout.empty()) {
    if (auto parsed = grpcweb::ParseGrpcTimeout(timeout)) {
      deadline_ = Clock::now() + *parsed;
    } else {
      malformed_timeout_ = timeout;
    }
  }
}

// ---- the body: decoded as it arrives, a piece at a time, and held to one message

void CallExchange::Start() {
  reader_.emplace(text_form_);
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  body_chunk_.resize(kBodyChunkBytes);
  ReadBody();
}

void CallExchange::ReadBody() {
  if (parser_->is_done()) return OnBody(false);
  auto& body = parser_->get().body();
  body.data = body_chunk_.data();
  body.size = body_chunk_.size();
  connection_->Stream().expires_after(connection_->Parts().limits.body_stall_timeout);
  bhttp::async_read_some(
      connection_->Stream(), connection_->Buffer(), *parser_,
      [self = shared_from_this()](error_code ec, std::size_t) { self->OnBodyBytes(ec); });
}

void CallExchange::OnBodyBytes(error_code ec) {
  if (ec == bhttp::error::need_buffer) ec = {};
  if (ec) {
    stage_ = Stage::kEnded;
    return connection_->FailRead(ec);
  }
  const std::size_t got = body_chunk_.size() - parser_->get().body().size;
  if (!reader_->Feed(std::string_view(body_chunk_.data(), got))) return OnBody(true);
  ReadBody();
}

// The body is complete, or was refused part-way (the rest stays unread, so the connection ends
// after the answer).
void CallExchange::OnBody(bool refused) {
  if (refused) connection_->RefuseRest();
  parser_.reset();
  // Swapped, not assigned: assigning an empty string keeps the 64 KiB allocation for as long as
  // the call lives.
  std::string().swap(body_chunk_);
  auto message = reader_->Finish();
  reader_.reset();
  BeginAnswer();
  if (!handler_) return EndAnswer(handler_.error());
  if (!message) return EndAnswer(message.error());
  if (!malformed_timeout_.empty()) {
    return EndAnswer({rpc::StatusCode::kInternal,
                      fmt::format("grpc: malformed grpc-timeout: {}", malformed_timeout_)});
  }
  RunCall(*std::move(message));
}

// ---- the call

void CallExchange::BeginAnswer() {
  stage_ = Stage::kRunning;
  ResponseHead head(200);
  for (const auto& field : grpcweb::GrpcWebResponseHeaders(text_form_)) {
    head.Add(field.name, field.value);
  }
  // Held back until the first message or the status, so a unary answer leaves in one write.
  Enqueue(std::move(head).Finish(connection_->KeepAlive(), BodyFraming::Chunked()), false, false);
}

void CallExchange::RunCall(std::string message) {
  context_ = std::make_shared<rpc::CallContext>();
  auto call = std::make_shared<ExchangeCall>(shared_from_this(), context_);
  // A deadline ends the call at once, as gRPC does, and a client that left needs no more
  // answer; whether the handler is still at work or forgot to finish an open stream. (A stop
  // leaves the ending to the handlers: streams end with OK, calls with their own outcome.)
  context_->OnCancel([weak = std::weak_ptr<ExchangeCall>(call), context = context_.get()] {
    auto open = weak.lock();
    if (!open) return;
    if (context->Reason() == rpc::CancelReason::kDeadline) {
      open->Finish({rpc::StatusCode::kDeadlineExceeded, "context deadline exceeded"});
    } else if (context->Reason() == rpc::CancelReason::kClientGone) {
      open->Finish({rpc::StatusCode::kCancelled, "the client went away"});
    }
  });
  // A running call may take as long as it needs: no time limit on the socket meanwhile.
  connection_->Stream().expires_never();
  if (deadline_) {
    deadline_timer_.expires_at(*deadline_);
    deadline_timer_.async_wait([context = context_](error_code ec) {
      if (!ec) context->Cancel(rpc::CancelReason::kDeadline);
    });
  }
  Watch();
  const rpc::Server::RawHandler* handler = *handler_;
  bool posted = connection_->Parts().calls.Post([handler, call, message = std::move(message)] {
    try {
      (*handler)(message, call);
    } catch (...) {
      const std::exception_ptr failure = std::current_exception();
      base::LogEscaped("rpc", "call failed", failure);
      if (base::IsOutOfMemory(failure)) {
        call->Finish({rpc::StatusCode::kResourceExhausted, kOutOfMemory});
      } else {
        call->Finish({rpc::StatusCode::kInternal, "grpc: the call failed inside the service"});
      }
    }
  });
  if (!posted) {
    call->Finish({rpc::StatusCode::kResourceExhausted, "grpc: too many calls in progress"});
  }
}

bool CallExchange::Stop() {
  if (stage_ == Stage::kReadingBody) return false;
  if (context_) context_->Cancel(rpc::CancelReason::kStopping);
  return true;
}

bool CallExchange::Send(std::string_view message, const rpc::CallContext& context) {
  if (context.IsCancelled() || gone_.load()) return false;
  std::string chunk = Chunk(grpcweb::EncodeDataFrame(message, text_form_));
  std::size_t before = queued_bytes_.fetch_add(chunk.size());
  if (before > 0 && before + chunk.size() > kMaxQueuedBytes) {
    queued_bytes_.fetch_sub(chunk.size());
    return false;
  }
  net::post(connection_->Stream().get_executor(),
            [self = shared_from_this(), chunk = std::move(chunk)]() mutable {
              self->Enqueue(std::move(chunk), true);
            });
  return true;
}

void CallExchange::Finish(rpc::Status status) {
  net::post(connection_->Stream().get_executor(),
            [self = shared_from_this(), status = std::move(status)] { self->EndAnswer(status); });
}

void CallExchange::EndAnswer(const rpc::Status& status) {
  if (stage_ != Stage::kRunning) return;
  stage_ = Stage::kReturned;
  deadline_timer_.cancel();
  Enqueue(Chunk(grpcweb::EncodeTrailerFrame(static_cast<int>(status.code), status.message,
                                            text_form_)) +
              std::string(kLastChunk),
          false);
  MaybeEnd();
}

// ---- the client's side while the call runs

// A read kept pending while the call runs: EOF or a reset is how the call learns its client left.
// What arrives meanwhile is the client's next request; it waits in the connection's buffer.
void CallExchange::Watch() {
  if (Over()) return;
  watching_ = true;
  connection_->Stream().async_read_some(
      connection_->Buffer().prepare(kWatchBytes),
      [self = shared_from_this()](error_code ec, std::size_t n) { self->OnWatch(ec, n); });
}

void CallExchange::OnWatch(error_code ec, std::size_t n) {
  watching_ = false;
  if (Over()) return;
  connection_->Buffer().commit(n);
  if (ec && ec != net::error::operation_aborted) {
    ClientLeft();
  } else if (connection_->Buffer().size() > kMaxPipelinedBytes) {
    ClientLeft();
  } else if (stage_ != Stage::kReturned || !write_queue_.empty() || !in_flight_.empty()) {
    return Watch();
  }
  MaybeEnd();
}

void CallExchange::ClientLeft() {
  gone_ = true;
  if (context_) context_->Cancel(rpc::CancelReason::kClientGone);
}

// The answer is out once the status is queued and everything queued is written.
void CallExchange::MaybeEnd() {
  if (stage_ != Stage::kReturned || !write_queue_.empty() || !in_flight_.empty()) return;
  if (gone_) return End(false);
  if (watching_) {
    boost::system::error_code ec;
    connection_->Stream().socket().cancel(ec);  // OnWatch comes back here once the read is aborted
    return;
  }
  End(true);
}

void CallExchange::End(bool complete) {
  stage_ = Stage::kEnded;
  gone_ = true;
  deadline_timer_.cancel();
  // The call's work is over; a context still held by its handler no longer reaches us.
  if (context_) context_->Cancel(rpc::CancelReason::kClientGone);
  connection_->AnswerDone(complete);
}

// ---- the write queue

void CallExchange::Enqueue(std::string bytes, bool counted, bool flush) {
  if (Over()) {
    if (counted) queued_bytes_.fetch_sub(bytes.size());
    return;
  }
  if (!counted) queued_bytes_.fetch_add(bytes.size());
  write_queue_.push_back(std::move(bytes));
  if (flush && in_flight_.empty()) WriteQueued();
}

// Writes everything queued so far in one go; each message is on the wire as soon as it is sent.
void CallExchange::WriteQueued() {
  in_flight_.swap(write_queue_);
  buffers_.clear();
  for (const auto& piece : in_flight_) buffers_.push_back(net::buffer(piece));
  net::async_write(
      connection_->Stream(), buffers_,
      [self = shared_from_this()](error_code ec, std::size_t) { self->OnWritten(ec); });
}

void CallExchange::OnWritten(error_code ec) {
  std::size_t written = 0;
  for (const auto& piece : in_flight_) written += piece.size();
  queued_bytes_.fetch_sub(written);
  in_flight_.clear();
  if (ec) {
    ClientLeft();
    for (const auto& piece : write_queue_) queued_bytes_.fetch_sub(piece.size());
    write_queue_.clear();
    if (stage_ != Stage::kEnded) End(false);
    return;
  }
  if (!write_queue_.empty()) return WriteQueued();
  MaybeEnd();
}

}  // namespace app::web::http
