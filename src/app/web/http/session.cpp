#include "app/web/http/session.h"

#include <fmt/format.h>
#include <sys/sendfile.h>

#include <algorithm>
#include <array>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <deque>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "app/base/console.h"
#include "app/base/escaped.h"
#include "app/base/logger.h"
#include "app/web/grpcweb/frame_codec.h"
#include "app/web/grpcweb/grpc_web.h"
#include "app/web/http/limits.h"
#include "app/web/http/local_host.h"

namespace app::web::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

std::string HttpDate() {
  thread_local std::time_t cached_second = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    cached = text;
    cached_second = now;
  }
  return cached;
}

std::string Chunk(std::string_view data) {
  return fmt::format("{:x}\r\n{}\r\n", data.size(), data);
}

std::int64_t NowTicks() {
  return std::max<std::int64_t>(1, Clock::now().time_since_epoch().count());
}

// Short enough to need no allocation of its own when memory has run out.
constexpr const char* kOutOfMemory = "out of memory";

bool IsClientGone(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == net::error::eof ||
         ec == net::error::connection_reset || ec == net::error::broken_pipe ||
         ec == net::error::connection_aborted || ec == net::error::not_connected ||
         ec == beast::error::timeout;
}

// A plain-text answer of the session's own (not a route's).
Response PlainAnswer(int status, std::string text) {
  Response response{.status = status, .headers = {}, .body = std::move(text)};
  response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  return response;
}

template <class Message>
Request ToRequest(const Message& message, const std::string& peer) {
  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  SplitTarget(request.target, request);
  request.headers.reserve(std::distance(message.begin(), message.end()));
  for (const auto& field : message) {
    request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  request.peer_address = peer;
  return request;
}

class HttpSession;

// The transport side of one RPC call: sends go to the session's write queue, the end to its
// trailer. Holds the session (and so the connection) while the call is open.
class SessionCall final : public rpc::Call {
 public:
  SessionCall(std::shared_ptr<HttpSession> session, std::shared_ptr<rpc::CallContext> context,
              bool text_form)
      : session_(std::move(session)), context_(std::move(context)), text_form_(text_form) {}
  // A handler that let go of its call without finishing it (a bug) must not leave the client
  // waiting for good.
  ~SessionCall() override;

  rpc::CallContext& Context() override { return *context_; }
  bool Send(std::string serialized_message) override;
  void Finish(rpc::Status status) override;

 private:
  std::shared_ptr<HttpSession> session_;
  std::shared_ptr<rpc::CallContext> context_;
  bool text_form_;
  std::atomic<bool> finished_{false};
};

class HttpSession final : public Session, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, const SessionParts& parts)
      : stream_(std::move(socket)),
        parts_(parts),
        deadline_timer_(stream_.get_executor()),
        write_timer_(stream_.get_executor()) {
    error_code ec;
    auto endpoint = stream_.socket().remote_endpoint(ec);
    if (!ec) peer_ = endpoint.address().to_string();
    stream_.socket().set_option(tcp::no_delay(true), ec);
  }

  void Start() override {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->ReadRequest(); });
  }

  void Shutdown() override {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      self->keep_alive_ = false;
      if (self->in_call_ && self->context_) {
        self->context_->Cancel(rpc::CancelReason::kStopping);
      } else if (!self->in_call_) {
        self->Close();
      }
    });
  }

  void CloseIfIdle() override {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      if (self->idle_since_.load() != 0) self->Close();
    });
  }

  std::int64_t IdleSince() const override { return idle_since_.load(std::memory_order_relaxed); }

  // From a call's thread: frames one response message and queues it for the client.
  bool SendMessage(std::string_view message, bool text_form, const rpc::CallContext& context) {
    if (context.IsCancelled() || gone_.load()) return false;
    std::string chunk = Chunk(grpcweb::EncodeDataFrame(message, text_form));
    std::size_t before = queued_bytes_.fetch_add(chunk.size());
    if (before > 0 && before + chunk.size() > kMaxQueuedBytes) {
      queued_bytes_.fetch_sub(chunk.size());
      return false;
    }
    net::post(stream_.get_executor(),
              [self = shared_from_this(), chunk = std::move(chunk)]() mutable {
                self->Enqueue(std::move(chunk), true);
              });
    return true;
  }

  // From any thread: the call has ended with `status`.
  void FinishCall(rpc::Status status, bool text_form) {
    net::post(stream_.get_executor(), [self = shared_from_this(), status = std::move(status),
                                       text_form] { self->EndResponse(status, text_form); });
  }

 private:
  // ---- reading a request

  // Between requests: waits (at most kIdleTimeout) for the first byte of the next one, then gives
  // its header kHeaderTimeout to arrive. Both phases count as idle for the listener.
  void ReadRequest() {
    if (closed_) return;
    idle_since_ = NowTicks();
    if (!pipelined_.empty()) {
      auto space = buffer_.prepare(pipelined_.size());
      net::buffer_copy(space, net::buffer(pipelined_));
      buffer_.commit(pipelined_.size());
      pipelined_.clear();
    }
    if (buffer_.size() > 0) return ReadHeader();
    stream_.expires_after(parts_.limits.idle_timeout);
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](error_code ec, std::size_t n) {
                              if (ec) return self->Close();
                              self->buffer_.commit(n);
                              self->ReadHeader();
                            });
  }

  void ReadHeader() {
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

  void OnHeader(error_code ec) {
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
    keep_alive_ = header.keep_alive();
    const bool has_host = header.find(bhttp::field::host) != header.end();
    if (!NamesThisHost(request_.target, has_host, request_.Header("Host"))) {
      Refusing();  // the body, if any, stays unread
      return WriteResponse(
          parts_.router.Refuse(request_, 403, "403 Forbidden: not a local host name\n"));
    }
    if (beast::iequals(header[bhttp::field::expect], "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(parts_.limits.write_stall_timeout);
      net::async_write(stream_, net::buffer(kContinue),
                       [self = shared_from_this()](error_code ec, std::size_t) {
                         if (ec) return self->Close();
                         self->ReadBody();
                       });
      return;
    }
    ReadBody();
  }

  void RefuseHeader() {
    Refusing();
    WriteResponse(PlainAnswer(431, "431 Request Header Fields Too Large\n"));
  }

  void ReadBody() {
    if (grpcweb::IsGrpcWebRequest(request_.method, request_.Header("Content-Type"))) {
      return StartCallBody();
    }
    if (header_parser_->content_length().value_or(0) > kMaxPlainBodyBytes) {
      Refusing();
      return WriteResponse(PlainAnswer(413, "413 Request Entity Too Large\n"));
    }
    plain_parser_.emplace(std::move(*header_parser_));
    header_parser_.reset();
    plain_parser_->body_limit(kMaxPlainBodyBytes);
    stream_.expires_after(parts_.limits.body_stall_timeout);
    bhttp::async_read(
        stream_, buffer_, *plain_parser_,
        [self = shared_from_this()](error_code ec, std::size_t) { self->OnPlainBody(ec); });
  }

  void OnPlainBody(error_code ec) {
    if (ec == bhttp::error::body_limit) {
      Refusing();
      return WriteResponse(PlainAnswer(413, "413 Request Entity Too Large\n"));
    }
    if (ec) return FailRead(ec);
    request_.body = std::move(plain_parser_->get().body());
    plain_parser_.reset();
    if (!parts_.router.RunsOffLoop(request_)) {
      bool abandon = false;
      Response response = parts_.router.Serve(request_, abandon);
      if (abandon) return Close();
      return WriteResponse(std::move(response));
    }
    // The route may open and read files: it runs on the file pool, and the answer comes back
    // here. The first window of a file body is read into the cache there too.
    bool posted = parts_.files.Post([self = shared_from_this(), request = std::move(request_)] {
      bool abandon = false;
      Response response;
      try {
        response = self->parts_.router.Serve(request, abandon);
      } catch (...) {
        // Even the router's recovery failed (memory ran out): the request still gets an answer.
        base::LogEscaped("http", "serve", std::current_exception());
        response = Response{.status = 500, .headers = {}, .body = {}};
      }
      std::uint64_t ready = 0;
      if (response.file && !abandon) ready = PrefetchFirstWindow(*response.file);
      net::post(self->stream_.get_executor(),
                [self, abandon, ready, response = std::move(response)]() mutable {
                  if (abandon) return self->Close();
                  self->prefetched_until_ = ready;
                  self->WriteResponse(std::move(response));
                });
    });
    if (!posted) {
      keep_alive_ = false;
      WriteResponse(PlainAnswer(503, "503 Service Unavailable: too busy\n"));
    }
  }

  // The client closed, sent something that is not HTTP, or stalled.
  void FailRead(error_code ec) {
    if (IsClientGone(ec) || ec == net::error::operation_aborted ||
        ec.category() != bhttp::make_error_code(bhttp::error::end_of_stream).category()) {
      return Close();
    }
    keep_alive_ = false;
    WriteResponse(PlainAnswer(400, "400 Bad Request"));
  }

  // ---- a gRPC-Web call

  // The body is decoded as it arrives, a piece at a time, and held to one message.
  void StartCallBody() {
    text_form_ = grpcweb::IsGrpcWebText(request_.Header("Content-Type"));
    reader_.emplace(text_form_);
    handler_ = parts_.rpc.Find(request_.path, early_status_);
    std::string_view timeout = request_.Header("grpc-timeout");
    deadline_.reset();
    malformed_timeout_ = false;
    if (!timeout.empty()) {
      if (auto parsed = grpcweb::ParseGrpcTimeout(timeout)) {
        deadline_ = Clock::now() + *parsed;
      } else {
        malformed_timeout_ = true;
      }
    }
    call_parser_.emplace(std::move(*header_parser_));
    header_parser_.reset();
    call_parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    body_chunk_.resize(kBodyChunkBytes);
    ReadCallBody();
  }

  void ReadCallBody() {
    if (call_parser_->is_done()) return OnCallBody(false);
    auto& body = call_parser_->get().body();
    body.data = body_chunk_.data();
    body.size = body_chunk_.size();
    stream_.expires_after(parts_.limits.body_stall_timeout);
    bhttp::async_read_some(
        stream_, buffer_, *call_parser_,
        [self = shared_from_this()](error_code ec, std::size_t) { self->OnCallBodyBytes(ec); });
  }

  void OnCallBodyBytes(error_code ec) {
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) return FailRead(ec);
    const std::size_t got = body_chunk_.size() - call_parser_->get().body().size;
    if (!reader_->Feed(std::string_view(body_chunk_.data(), got))) return OnCallBody(true);
    ReadCallBody();
  }

  // The body is complete, or was refused part-way (the rest stays unread, so the connection ends
  // after the answer).
  void OnCallBody(bool refused) {
    if (refused) Refusing();
    call_parser_.reset();
    // Swapped, not assigned: assigning an empty string keeps the 64 KiB allocation for as long as
    // the connection lives.
    std::string().swap(body_chunk_);
    auto message = reader_->Finish();
    reader_.reset();
    BeginResponse(text_form_);
    if (handler_ == nullptr) return EndResponse(early_status_, text_form_);
    if (!message) return EndResponse(message.error(), text_form_);
    if (malformed_timeout_) {
      return EndResponse(
          {rpc::StatusCode::kInternal,
           fmt::format("grpc: malformed grpc-timeout: {}", request_.Header("grpc-timeout"))},
          text_form_);
    }
    StartCall(*std::move(message));
  }

  void StartCall(std::string message) {
    context_ = std::make_shared<rpc::CallContext>();
    auto call = std::make_shared<SessionCall>(shared_from_this(), context_, text_form_);
    // A deadline ends the call at once, as gRPC does, and a client that left needs no more
    // answer; whether the handler is still at work or forgot to finish an open stream. (A stop
    // leaves the ending to the handlers: streams end with OK, calls with their own outcome.)
    context_->OnCancel([weak = std::weak_ptr<SessionCall>(call), context = context_.get()] {
      auto open = weak.lock();
      if (!open) return;
      if (context->Reason() == rpc::CancelReason::kDeadline) {
        open->Finish({rpc::StatusCode::kDeadlineExceeded, "context deadline exceeded"});
      } else if (context->Reason() == rpc::CancelReason::kClientGone) {
        open->Finish({rpc::StatusCode::kCancelled, "the client went away"});
      }
    });
    // A running call may take as long as it needs: no time limit on the socket meanwhile.
    stream_.expires_never();
    if (deadline_) {
      deadline_timer_.expires_at(*deadline_);
      deadline_timer_.async_wait([context = context_](error_code ec) {
        if (!ec) context->Cancel(rpc::CancelReason::kDeadline);
      });
    }
    WatchForDisconnect();
    const rpc::Server::RawHandler* handler = handler_;
    bool posted = parts_.calls.Post([handler, call, message = std::move(message)] {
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

  void BeginResponse(bool text_form) {
    in_call_ = true;
    call_returned_ = false;
    std::string head = "HTTP/1.1 200 OK\r\n";
    for (const auto& field : grpcweb::GrpcWebResponseHeaders(text_form)) {
      head += fmt::format("{}: {}\r\n", field.name, field.value);
    }
    head += fmt::format("Date: {}\r\n", HttpDate());
    if (!keep_alive_) head += "Connection: close\r\n";
    head += "Transfer-Encoding: chunked\r\n\r\n";
    // Held back until the first message or the status, so a unary answer leaves in one write.
    Enqueue(std::move(head), false, false);
  }

  void EndResponse(const rpc::Status& status, bool text_form) {
    if (!in_call_ || call_returned_) return;
    call_returned_ = true;
    deadline_timer_.cancel();
    if (!broken_) {
      Enqueue(Chunk(grpcweb::EncodeTrailerFrame(static_cast<int>(status.code), status.message,
                                                text_form)) +
                  "0\r\n\r\n",
              false);
    }
    MaybeEndCall();
  }

  // A read kept pending while a call runs: EOF or a reset is how the call learns its client left.
  void WatchForDisconnect() {
    if (closed_) return;
    watching_ = true;
    stream_.async_read_some(
        net::buffer(watch_buffer_),
        [self = shared_from_this()](error_code ec, std::size_t n) { self->OnWatch(ec, n); });
  }

  void OnWatch(error_code ec, std::size_t n) {
    watching_ = false;
    if (closed_) return;
    pipelined_.append(watch_buffer_.data(), n);
    if (ec && ec != net::error::operation_aborted) {
      ClientLeft();
    } else if (pipelined_.size() > kMaxPipelinedBytes) {
      ClientLeft();
    } else if (!CallComplete()) {
      return WatchForDisconnect();
    }
    MaybeEndCall();
  }

  void ClientLeft() {
    peer_gone_ = true;
    gone_ = true;
    if (context_) context_->Cancel(rpc::CancelReason::kClientGone);
  }

  bool CallComplete() const {
    return in_call_ && call_returned_ && write_queue_.empty() && !writing_;
  }

  void MaybeEndCall() {
    if (!CallComplete()) return;
    if (broken_ || peer_gone_) return Close();
    if (!keep_alive_) return CloseAfterAnswer();
    if (watching_) {
      error_code ec;
      stream_.socket().cancel(ec);  // OnWatch comes back here once the read is aborted
      return;
    }
    in_call_ = false;
    // The call's work is over; a context still held by its handler no longer reaches us.
    if (context_) context_->Cancel(rpc::CancelReason::kClientGone);
    context_.reset();
    ReadRequest();
  }

  // ---- the write queue of a gRPC-Web response

  // `counted`: already added to queued_bytes_ by the sender. `flush`: start writing now.
  void Enqueue(std::string bytes, bool counted, bool flush = true) {
    if (broken_ || closed_) {
      if (counted) queued_bytes_.fetch_sub(bytes.size());
      return;
    }
    if (!counted) queued_bytes_.fetch_add(bytes.size());
    write_queue_.push_back(std::move(bytes));
    if (flush && !writing_) WriteQueued();
  }

  // Writes everything queued so far in one go; each message is on the wire as soon as it is sent.
  void WriteQueued() {
    writing_ = true;
    in_flight_.clear();
    in_flight_.swap(write_queue_);
    buffers_.clear();
    for (const auto& piece : in_flight_) buffers_.push_back(net::buffer(piece));
    net::async_write(stream_, buffers_, [self = shared_from_this()](error_code ec, std::size_t n) {
      self->OnWritten(ec, n);
    });
  }

  void OnWritten(error_code ec, std::size_t) {
    writing_ = false;
    std::size_t written = 0;
    for (const auto& piece : in_flight_) written += piece.size();
    queued_bytes_.fetch_sub(written);
    in_flight_.clear();
    if (ec) {
      broken_ = true;
      ClientLeft();
      for (const auto& piece : write_queue_) queued_bytes_.fetch_sub(piece.size());
      write_queue_.clear();
      return Close();
    }
    if (!write_queue_.empty()) return WriteQueued();
    MaybeEndCall();
  }

  // ---- plain responses

  void WriteResponse(Response response) {
    if (closed_) return;
    if (response.file) return WriteFileResponse(std::move(response));
    auto message = std::make_shared<bhttp::response<bhttp::string_body>>();
    message->result(static_cast<unsigned>(response.status));
    message->version(11);
    for (auto& field : response.headers) message->insert(field.name, field.value);
    message->set(bhttp::field::date, HttpDate());
    message->body() = std::move(response.body);
    message->keep_alive(keep_alive_);
    message->prepare_payload();
    // A 304 has no body and says nothing about the size of the one it stands for.
    if (response.status == 304) message->erase(bhttp::field::content_length);
    stream_.expires_after(parts_.limits.write_stall_timeout);
    bhttp::async_write(stream_, *message,
                       [self = shared_from_this(), message](error_code ec, std::size_t) {
                         if (ec) return self->Close();
                         if (!self->keep_alive_) return self->CloseAfterAnswer();
                         self->ReadRequest();
                       });
  }

  // A body from a file: the head, then each piece's literal bytes written from memory and its
  // range sent from the file to the socket by the kernel (sendfile), a window at a time, each
  // window read into the page cache off the io threads first.
  void WriteFileResponse(Response response) {
    file_body_ = std::move(response.file);
    file_cursor_ = {};
    auto status = static_cast<bhttp::status>(response.status);
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", response.status,
                                   std::string_view(bhttp::obsolete_reason(status)));
    for (const auto& field : response.headers) {
      if (beast::iequals(field.name, "Content-Length")) continue;
      head += fmt::format("{}: {}\r\n", field.name, field.value);
    }
    head += fmt::format("Date: {}\r\nContent-Length: {}\r\n", HttpDate(), file_body_->Size());
    if (!keep_alive_) head += "Connection: close\r\n";
    head += "\r\n";
    WriteFromMemory(std::move(head));
  }

  void WriteFromMemory(std::string bytes) {
    file_chunk_ = std::move(bytes);
    stream_.expires_after(parts_.limits.write_stall_timeout);
    net::async_write(stream_, net::buffer(file_chunk_),
                     [self = shared_from_this()](error_code ec, std::size_t) {
                       if (ec) return self->EndFileBody(false);
                       self->SendFilePieces();
                     });
  }

  // The first window of the body's first range, read into the cache; returns how far.
  static std::uint64_t PrefetchFirstWindow(const FileBody& body) {
    if (body.Pieces().empty()) return 0;
    const FileBody::Piece& first = body.Pieces().front();
    const std::uint64_t window = std::min<std::uint64_t>(first.length, kSendWindowBytes);
    if (window > 0) body.Prefetch(first.offset, window);
    return window;
  }

  void SendFilePieces() {
    const auto& pieces = file_body_->Pieces();
    while (file_cursor_.piece < pieces.size()) {
      const FileBody::Piece& piece = pieces[file_cursor_.piece];
      if (file_cursor_.done < piece.literal.size()) {
        std::string rest = piece.literal.substr(file_cursor_.done);
        file_cursor_.done = piece.literal.size();
        return WriteFromMemory(std::move(rest));
      }
      const std::uint64_t in_range = file_cursor_.done - piece.literal.size();
      if (in_range == piece.length) {
        ++file_cursor_.piece;
        file_cursor_.done = 0;
        prefetched_until_ = 0;
        continue;
      }
      if (in_range >= prefetched_until_) return PrefetchNextWindow(piece, in_range);
      if (!SendRange(piece, in_range)) return;  // waiting for the socket, or ended
    }
    EndFileBody(true);
  }

  void PrefetchNextWindow(const FileBody::Piece& piece, std::uint64_t in_range) {
    const std::uint64_t window = std::min<std::uint64_t>(piece.length - in_range, kSendWindowBytes);
    const std::uint64_t until = in_range + window;
    auto resume = [self = shared_from_this(), until] {
      self->prefetched_until_ = until;
      self->SendFilePieces();
    };
    bool posted = parts_.files.Post([self = shared_from_this(), body = file_body_,
                                     offset = piece.offset + in_range, window, resume] {
      body->Prefetch(offset, window);
      net::post(self->stream_.get_executor(), resume);
    });
    // Too busy to read ahead: send anyway, the kernel reads what is missing.
    if (!posted) resume();
  }

  // Sends the prefetched part of the current range; false when it must wait (the socket is
  // full: resumes by itself) or the body ended.
  bool SendRange(const FileBody::Piece& piece, std::uint64_t in_range) {
    error_code ec;
    stream_.socket().native_non_blocking(true, ec);
    const int socket_fd = stream_.socket().native_handle();
    while (in_range < prefetched_until_) {
      off_t offset = static_cast<off_t>(piece.offset + in_range);
      const std::size_t count = static_cast<std::size_t>(prefetched_until_ - in_range);
      ssize_t sent = ::sendfile(socket_fd, file_body_->Fd(), &offset, count);
      if (sent > 0) {
        in_range += static_cast<std::uint64_t>(sent);
        file_cursor_.done += static_cast<std::uint64_t>(sent);
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        WaitWritable();
        return false;
      }
      if (sent == 0) {
        // The head promised more bytes than the file now has: end so the client notices.
        base::PrintStderr(fmt::format("http: read {}: file shrank\n", file_body_->Path()));
      } else if (errno != EPIPE && errno != ECONNRESET) {
        base::PrintStderr(
            fmt::format("http: sendfile {}: {}\n", file_body_->Path(), std::strerror(errno)));
      }
      EndFileBody(false);
      return false;
    }
    return true;
  }

  void WaitWritable() {
    write_timer_.expires_after(parts_.limits.write_stall_timeout);
    write_timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->EndFileBody(false);
    });
    stream_.socket().async_wait(tcp::socket::wait_write,
                                [self = shared_from_this()](error_code ec) {
                                  self->write_timer_.cancel();
                                  if (ec || !self->file_body_) return self->EndFileBody(false);
                                  self->SendFilePieces();
                                });
  }

  void EndFileBody(bool complete) {
    file_body_.reset();
    std::string().swap(file_chunk_);
    prefetched_until_ = 0;
    if (!complete || !keep_alive_) return Close();
    ReadRequest();
  }

  // The request is answered without reading all of it: the connection ends after the answer.
  void Refusing() {
    keep_alive_ = false;
    lingering_ = true;
  }

  // The answer is out and the connection ends. When the client may still be sending what was
  // not read (a refused body), the rest is read and dropped for a short while first, so that the
  // client gets to read the answer instead of a reset.
  void CloseAfterAnswer() {
    if (!lingering_ || closed_) return Close();
    lingering_ = false;
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    linger_deadline_ = Clock::now() + kLingerTime;
    DropInput(0);
  }

  void DropInput(std::size_t dropped) {
    if (closed_ || dropped > kLingerBytes || Clock::now() >= linger_deadline_) return Close();
    stream_.expires_at(linger_deadline_);
    stream_.async_read_some(net::buffer(watch_buffer_),
                            [self = shared_from_this(), dropped](error_code ec, std::size_t n) {
                              if (ec) return self->Close();
                              self->DropInput(dropped + n);
                            });
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    gone_ = true;
    idle_since_ = 0;
    if (context_) context_->Cancel(rpc::CancelReason::kClientGone);
    deadline_timer_.cancel();
    write_timer_.cancel();
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    // Closed now, not when the last reference goes: a call may hold the session for a while, and
    // the descriptor is what the listener needs back.
    stream_.socket().close(ec);
  }

  beast::tcp_stream stream_;
  const SessionParts& parts_;
  std::string peer_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::empty_body>> header_parser_;
  std::optional<bhttp::request_parser<bhttp::string_body>> plain_parser_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> call_parser_;

  // State below is touched only on the session's strand.
  Request request_;
  bool keep_alive_ = true;
  bool lingering_ = false;  // after the answer, drop what the client still sends, then close
  Clock::time_point linger_deadline_;
  bool closed_ = false;
  // The call being read or run.
  bool text_form_ = false;
  std::optional<grpcweb::RequestReader> reader_;
  std::string body_chunk_;
  const rpc::Server::RawHandler* handler_ = nullptr;
  rpc::Status early_status_;
  std::optional<Clock::time_point> deadline_;
  bool malformed_timeout_ = false;
  net::steady_timer deadline_timer_;
  bool in_call_ = false;
  bool call_returned_ = false;
  bool watching_ = false;
  bool peer_gone_ = false;
  bool broken_ = false;  // a write failed
  bool writing_ = false;
  std::shared_ptr<rpc::CallContext> context_;
  std::array<char, 4096> watch_buffer_{};
  std::string pipelined_;
  std::deque<std::string> write_queue_;
  std::deque<std::string> in_flight_;
  std::vector<net::const_buffer> buffers_;
  // The file body being written, its read position, the bytes from memory on the wire, and how
  // far the current range is in the page cache.
  std::shared_ptr<const FileBody> file_body_;
  FileBody::Cursor file_cursor_;
  std::string file_chunk_;
  std::uint64_t prefetched_until_ = 0;
  net::steady_timer write_timer_;

  // Shared with other threads.
  std::atomic<bool> gone_{false};
  std::atomic<std::size_t> queued_bytes_{0};
  std::atomic<std::int64_t> idle_since_{0};
};

bool SessionCall::Send(std::string serialized_message) {
  if (finished_.load()) return false;
  return session_->SendMessage(serialized_message, text_form_, *context_);
}

SessionCall::~SessionCall() {
  if (finished_.load()) return;
  // A destructor must not throw: when memory has run out even for this, the client learns of the
  // end when the connection closes.
  try {
    base::log::Error("rpc: a call was dropped without a status");
    Finish({rpc::StatusCode::kInternal, "grpc: the call ended without a status"});
  } catch (...) {
  }
}

void SessionCall::Finish(rpc::Status status) {
  if (finished_.exchange(true)) return;
  // A call that outlived its deadline ends with DEADLINE_EXCEEDED, whatever its handler said.
  if (context_->Reason() == rpc::CancelReason::kDeadline) {
    status = {rpc::StatusCode::kDeadlineExceeded, "context deadline exceeded"};
  }
  try {
    session_->FinishCall(std::move(status), text_form_);
  } catch (...) {
    // No memory to hand the end over: a later Finish (at the latest the destructor's) tries again.
    finished_ = false;
    throw;
  }
}

}  // namespace

std::shared_ptr<Session> MakeSession(tcp::socket socket, const SessionParts& parts) {
  return std::make_shared<HttpSession>(std::move(socket), parts);
}

}  // namespace app::web::http
