#include "app/web/http/connection.h"

#include <algorithm>
#include <array>
#include <exception>
#include <expected>
#include <limits>

#include "app/base/escaped.h"
#include "app/base/os/descriptors.h"
#include "app/web/grpcweb/grpc_web.h"
#include "app/web/http/call_exchange.h"
#include "app/web/http/content_type.h"
#include "app/web/http/file_sender.h"
#include "app/web/http/limits.h"
#include "app/web/http/local_host.h"
#include "app/web/http/response_head.h"

namespace app::web::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

// The first read of a request, and each read while lingering.
constexpr std::size_t kReadBytes = 4096;

std::int64_t NowTicks() {
  return std::max<std::int64_t>(1, Clock::now().time_since_epoch().count());
}

bool IsClientGone(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == net::error::eof ||
         ec == net::error::connection_reset || ec == net::error::broken_pipe ||
         ec == net::error::connection_aborted || ec == net::error::not_connected ||
         ec == beast::error::timeout;
}

// A plain-text answer of the connection's own (not a route's).
Response PlainAnswer(int status, std::string text) {
  Response response{.status = status, .headers = {}, .body = std::move(text)};
  response.SetHeader("Content-Type", std::string(kTextPlain));
  return response;
}

Request ToRequest(const bhttp::request_header<>& header, const std::string& peer) {
  Request request;
  request.method = std::string(header.method_string());
  request.target = std::string(header.target());
  SplitTarget(request.target, request);
  request.headers.reserve(std::distance(header.begin(), header.end()));
  for (const auto& field : header) {
    request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  request.peer_address = peer;
  return request;
}

}  // namespace

Connection::Connection(tcp::socket socket, const SessionParts& parts)
    : stream_(std::move(socket)), parts_(parts) {
  error_code ec;
  auto endpoint = stream_.socket().remote_endpoint(ec);
  if (!ec) peer_ = endpoint.address().to_string();
  stream_.socket().set_option(tcp::no_delay(true), ec);
  // Where the system has SO_NOSIGPIPE (macOS), a write to a departed client fails with EPIPE
  // even were SIGPIPE not ignored.
  base::os::SetNoSigpipe(stream_.socket().native_handle());
}

void Connection::Start() {
  net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->ReadRequest(); });
}

void Connection::Shutdown() {
  net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
    if (self->after_ == AfterAnswer::kNextRequest) self->after_ = AfterAnswer::kClose;
    // A call that has begun its answer ends first: its status still goes out.
    if (self->phase_ == Phase::kInCall) {
      if (auto call = self->call_.lock(); call && call->Stop()) return;
    }
    self->Close();
  });
}

void Connection::CloseIfIdle() {
  net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
    if (self->phase_ == Phase::kWaiting || self->phase_ == Phase::kReadingHeader) self->Close();
  });
}

std::int64_t Connection::IdleSince() const { return idle_since_.load(std::memory_order_relaxed); }

// ---- reading a request

// Between requests: waits (at most the idle timeout) for the first byte of the next one, then
// gives its header the header timeout to arrive. Both count as idle for the listener.
void Connection::ReadRequest() {
  if (phase_ == Phase::kClosed) return;
  phase_ = Phase::kWaiting;
  idle_since_ = NowTicks();
  if (buffer_.size() > 0) return ReadHeader();
  stream_.expires_after(parts_.limits.idle_timeout);
  stream_.async_read_some(buffer_.prepare(kReadBytes),
                          [self = shared_from_this()](error_code ec, std::size_t n) {
                            if (ec) return self->Close();
                            self->buffer_.commit(n);
                            self->ReadHeader();
                          });
}

void Connection::ReadHeader() {
  phase_ = Phase::kReadingHeader;
  header_parser_.emplace();
  header_parser_->header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
  // The body's limit depends on the request's kind, known once the header is in. (No limit is
  // the largest one: this Beast compares a length with an empty limit as greater.)
  header_parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  stream_.expires_after(parts_.limits.header_timeout);
  bhttp::async_read_header(
      stream_, buffer_, *header_parser_,
      [self = shared_from_this()](error_code ec, std::size_t) { self->OnHeader(ec); });
}

void Connection::OnHeader(error_code ec) {
  idle_since_ = 0;
  if (ec == bhttp::error::header_limit) return RefuseHeader();
  if (ec) return FailRead(ec);
  const auto& header = header_parser_->get();
  for (const auto& field : header) {
    if (field.name_string().size() + field.value().size() > kMaxFieldBytes) {
      return RefuseHeader();
    }
  }
  request_ = ToRequest(header, peer_);
  after_ = header.keep_alive() ? AfterAnswer::kNextRequest : AfterAnswer::kClose;
  const bool has_host = header.find(bhttp::field::host) != header.end();
  if (!NamesThisHost(request_.target, has_host, request_.Header("Host"))) {
    RefuseRest();  // the body, if any, stays unread
    return Answer(parts_.router.Refuse(request_, 403, "403 Forbidden: not a local host name\n"));
  }
  if (beast::iequals(header[bhttp::field::expect], "100-continue")) {
    stream_.expires_after(parts_.limits.write_stall_timeout);
    net::async_write(stream_, net::buffer(kContinueHead.data(), kContinueHead.size()),
                     [self = shared_from_this()](error_code ec, std::size_t) {
                       if (ec) return self->Close();
                       self->ReadBody();
                     });
    return;
  }
  ReadBody();
}

void Connection::RefuseHeader() {
  RefuseRest();
  Answer(PlainAnswer(431, "431 Request Header Fields Too Large\n"));
}

void Connection::RefuseRest() { after_ = AfterAnswer::kLingerThenClose; }

void Connection::ReadBody() {
  if (grpcweb::IsGrpcWebRequest(request_.method, request_.Header("Content-Type"))) {
    phase_ = Phase::kInCall;
    auto call =
        std::make_shared<CallExchange>(shared_from_this(), request_, std::move(*header_parser_));
    header_parser_.reset();
    call_ = call;
    return call->Start();
  }
  if (header_parser_->content_length().value_or(0) > kMaxPlainBodyBytes) {
    RefuseRest();
    return Answer(PlainAnswer(413, "413 Request Entity Too Large\n"));
  }
  phase_ = Phase::kReadingBody;
  body_parser_.emplace(std::move(*header_parser_));
  header_parser_.reset();
  body_parser_->body_limit(kMaxPlainBodyBytes);
  stream_.expires_after(parts_.limits.body_stall_timeout);
  bhttp::async_read(
      stream_, buffer_, *body_parser_,
      [self = shared_from_this()](error_code ec, std::size_t) { self->OnPlainBody(ec); });
}

void Connection::OnPlainBody(error_code ec) {
  if (ec == bhttp::error::body_limit) {
    RefuseRest();
    return Answer(PlainAnswer(413, "413 Request Entity Too Large\n"));
  }
  if (ec) return FailRead(ec);
  request_.body = std::move(body_parser_->get().body());
  body_parser_.reset();
  Route();
}

void Connection::Route() {
  if (!parts_.router.RunsOffLoop(request_)) {
    auto response = parts_.router.Serve(request_);
    if (!response) return Close();
    return Answer(*std::move(response));
  }
  // The route may open and read files: it runs on the file pool, and the answer comes back
  // here. The first window of a file body is read into the page cache there too.
  phase_ = Phase::kRouting;
  bool posted = parts_.files.Post([self = shared_from_this(), request = std::move(request_)] {
    std::expected<Response, Error> response;
    try {
      response = self->parts_.router.Serve(request);
    } catch (...) {
      // Even the router's recovery failed (memory ran out): the request still gets an answer.
      base::LogEscaped("http", "serve", std::current_exception());
      response = Response{.status = 500, .headers = {}, .body = {}};
    }
    std::uint64_t read_ahead = 0;
    if (response && response->file) read_ahead = FileSender::ReadAheadFirstWindow(*response->file);
    net::post(self->stream_.get_executor(),
              [self, read_ahead, response = std::move(response)]() mutable {
                if (!response) return self->Close();
                self->Answer(*std::move(response), read_ahead);
              });
  });
  if (!posted) {
    after_ = AfterAnswer::kClose;
    Answer(PlainAnswer(503, "503 Service Unavailable: too busy\n"));
  }
}

void Connection::FailRead(error_code ec) {
  if (IsClientGone(ec) || ec == net::error::operation_aborted ||
      ec.category() != bhttp::make_error_code(bhttp::error::end_of_stream).category()) {
    return Close();
  }
  after_ = AfterAnswer::kClose;
  Answer(PlainAnswer(400, "400 Bad Request"));
}

// ---- answers

void Connection::Answer(Response response, std::uint64_t read_ahead) {
  if (phase_ == Phase::kClosed) return;
  if (response.file) {
    phase_ = Phase::kSendingFile;
    auto sender = std::make_shared<FileSender>(shared_from_this(), std::move(response), read_ahead);
    return sender->Start();
  }
  phase_ = Phase::kAnswering;
  answer_head_ = PlainHead(response.status, response.headers, KeepAlive(), response.body.size());
  // A 304 has no body.
  if (response.status != 304) answer_body_ = std::move(response.body);
  const std::array<net::const_buffer, 2> pieces = {net::buffer(answer_head_),
                                                   net::buffer(answer_body_)};
  stream_.expires_after(parts_.limits.write_stall_timeout);
  net::async_write(stream_, pieces, [self = shared_from_this()](error_code ec, std::size_t) {
    std::string().swap(self->answer_head_);
    std::string().swap(self->answer_body_);
    self->AnswerDone(!ec);
  });
}

void Connection::AnswerDone(bool complete) {
  if (phase_ == Phase::kClosed) return;
  if (!complete) return Close();
  switch (after_) {
    case AfterAnswer::kNextRequest:
      return ReadRequest();
    case AfterAnswer::kClose:
      return Close();
    case AfterAnswer::kLingerThenClose:
      return Linger();
  }
}

// ---- the end

// The client may still be sending what was not read (a refused body): the rest is read and
// dropped for a short while first, so that the client gets to read the answer instead of a
// reset.
void Connection::Linger() {
  phase_ = Phase::kLingering;
  error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  linger_deadline_ = Clock::now() + kLingerTime;
  buffer_.consume(buffer_.size());
  DropInput(0);
}

void Connection::DropInput(std::size_t dropped) {
  if (phase_ == Phase::kClosed || dropped > kLingerBytes || Clock::now() >= linger_deadline_) {
    return Close();
  }
  stream_.expires_at(linger_deadline_);
  stream_.async_read_some(buffer_.prepare(kReadBytes),
                          [self = shared_from_this(), dropped](error_code ec, std::size_t n) {
                            if (ec) return self->Close();
                            self->DropInput(dropped + n);
                          });
}

void Connection::Close() {
  if (phase_ == Phase::kClosed) return;
  phase_ = Phase::kClosed;
  idle_since_ = 0;
  error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  // Closed now, not when the last reference goes: a call may hold the connection for a while,
  // and the descriptor is what the listener needs back.
  stream_.socket().close(ec);
}

std::shared_ptr<Session> MakeSession(tcp::socket socket, const SessionParts& parts) {
  return std::make_shared<Connection>(std::move(socket), parts);
}

}  // namespace app::web::http
