// clang-format off
#include <utility>  // before Boost: Asio needs std::exchange under C++20 and later
// clang-format on

#include "app/web/http/http_server.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <memory>
#include <optional>
#include <thread>

#include "app/base/console.h"
#include "app/web/grpcweb/frame_codec.h"
#include "app/web/grpcweb/grpc_web.h"

namespace app::web::http {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

// Large enough that an oversized gRPC-Web message is read whole and refused with a status
// instead of a dropped connection.
constexpr std::uint64_t kBodyLimit = 64ull << 20;
constexpr std::uint32_t kHeaderLimit = 1u << 20;
// Bytes a call may have waiting for a slow client before its sends fail.
constexpr std::size_t kMaxQueuedBytes = 64u << 20;
// Bytes a client may send ahead while a call runs (HTTP pipelining); more closes the connection.
constexpr std::size_t kMaxPipelinedBytes = 1u << 20;
// Bytes of a file body read and written at a time.
constexpr std::size_t kFileChunkBytes = 64u << 10;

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

bool IsClientGone(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == net::error::eof ||
         ec == net::error::connection_reset || ec == net::error::broken_pipe ||
         ec == net::error::connection_aborted || ec == net::error::not_connected;
}

bool IsGrpcWeb(const Request& request) {
  return grpcweb::IsGrpcWebRequest(request.method, request.Header("Content-Type"));
}

Request ToRequest(http::request<http::string_body>& message, const std::string& peer) {
  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  SplitTarget(request.target, request);
  request.headers.reserve(std::distance(message.begin(), message.end()));
  for (const auto& field : message) {
    request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  request.body = std::move(message.body());
  request.peer_address = peer;
  return request;
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const HttpRouter& router, const rpc::Server& rpc)
      : stream_(std::move(socket)), router_(router), rpc_(rpc) {
    error_code ec;
    auto endpoint = stream_.socket().remote_endpoint(ec);
    if (!ec) peer_ = endpoint.address().to_string();
    stream_.socket().set_option(tcp::no_delay(true), ec);
  }

  void Start() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->ReadHeader(); });
  }

  // From a call's thread: frames one response message and queues it for the client.
  bool SendMessage(std::string_view message, bool text_form, const rpc::CallContext& context) {
    if (context.IsCancelled() || gone_.load()) return false;
    std::string chunk = Chunk(grpcweb::EncodeDataFrame(message, text_form));
    if (queued_bytes_.fetch_add(chunk.size()) + chunk.size() > kMaxQueuedBytes) {
      queued_bytes_.fetch_sub(chunk.size());
      return false;
    }
    net::post(stream_.get_executor(),
              [self = shared_from_this(), chunk = std::move(chunk)]() mutable {
                self->Enqueue(std::move(chunk), true);
              });
    return true;
  }

  // The server stops: an open call is cancelled (its handler returns and its status goes out),
  // then the connection closes; an idle one closes at once.
  void Shutdown() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      self->keep_alive_ = false;
      if (self->in_call_ && self->context_) {
        self->context_->Cancel();
      } else if (!self->in_call_) {
        self->Close();
      }
    });
  }

  // From a call's thread: the call has returned with `status`.
  void FinishCall(rpc::Status status, bool text_form) {
    net::post(stream_.get_executor(), [self = shared_from_this(), status = std::move(status),
                                       text_form] { self->EndResponse(status, text_form); });
  }

 private:
  // --- reading requests ---

  void ReadHeader() {
    if (closed_) return;
    parser_.emplace();
    parser_->body_limit(kBodyLimit);
    parser_->header_limit(kHeaderLimit);
    if (!pipelined_.empty()) {
      auto space = buffer_.prepare(pipelined_.size());
      net::buffer_copy(space, net::buffer(pipelined_));
      buffer_.commit(pipelined_.size());
      pipelined_.clear();
    }
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](error_code ec, std::size_t) { self->OnHeader(ec); });
  }

  void OnHeader(error_code ec) {
    if (ec) return FailRead(ec);
    auto& header = parser_->get();
    if (beast::iequals(header[http::field::expect], "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(stream_, net::buffer(kContinue),
                       [self = shared_from_this()](error_code ec, std::size_t) {
                         if (ec) return self->Close();
                         self->ReadBody();
                       });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](error_code ec, std::size_t) { self->OnBody(ec); });
  }

  void OnBody(error_code ec) {
    if (ec == http::error::body_limit) {
      keep_alive_ = false;
      Request request = ToRequest(parser_->get(), peer_);
      if (IsGrpcWeb(request)) {
        bool text_form = grpcweb::IsGrpcWebText(request.Header("Content-Type"));
        BeginResponse(text_form);
        return EndResponse(
            {rpc::StatusCode::kResourceExhausted, "grpc: received message larger than max"},
            text_form);
      }
      return WriteResponse({.status = 413,
                            .headers = {{"Content-Type", "text/plain; charset=utf-8"}},
                            .body = "413 Request Entity Too Large"});
    }
    if (ec) return FailRead(ec);
    keep_alive_ = parser_->get().keep_alive();
    Request request = ToRequest(parser_->get(), peer_);
    if (IsGrpcWeb(request)) return StartCall(std::move(request));
    bool abandon = false;
    Response response = router_.Serve(request, abandon);
    if (abandon) return Close();
    WriteResponse(std::move(response));
  }

  // The client closed, or sent something that is not HTTP.
  void FailRead(error_code ec) {
    if (IsClientGone(ec) || ec == net::error::operation_aborted ||
        ec.category() != http::make_error_code(http::error::end_of_stream).category()) {
      return Close();
    }
    keep_alive_ = false;
    WriteResponse({.status = 400,
                   .headers = {{"Content-Type", "text/plain; charset=utf-8"}},
                   .body = "400 Bad Request"});
  }

  // --- plain responses ---

  void WriteResponse(Response response) {
    if (response.file) return WriteFileResponse(std::move(response));
    auto message = std::make_shared<http::response<http::string_body>>();
    message->result(static_cast<unsigned>(response.status));
    message->version(11);
    for (auto& field : response.headers) message->insert(field.name, field.value);
    message->set(http::field::date, HttpDate());
    message->body() = std::move(response.body);
    message->keep_alive(keep_alive_);
    message->prepare_payload();
    // A 304 has no body and says nothing about the size of the one it stands for.
    if (response.status == 304) message->erase(http::field::content_length);
    http::async_write(stream_, *message,
                      [self = shared_from_this(), message](error_code ec, std::size_t) {
                        if (ec || !self->keep_alive_) return self->Close();
                        self->ReadHeader();
                      });
  }

  // A body streamed from a file: the head, then the body in chunks read one at a time, so memory
  // per request stays at one chunk whatever the file's size.
  void WriteFileResponse(Response response) {
    file_body_ = std::move(response.file);
    file_cursor_ = {};
    auto status = static_cast<http::status>(response.status);
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", response.status,
                                   std::string_view(http::obsolete_reason(status)));
    for (const auto& field : response.headers) {
      if (beast::iequals(field.name, "Content-Length")) continue;
      head += fmt::format("{}: {}\r\n", field.name, field.value);
    }
    head += fmt::format("Date: {}\r\nContent-Length: {}\r\n", HttpDate(), file_body_->Size());
    if (!keep_alive_) head += "Connection: close\r\n";
    head += "\r\n";
    file_chunk_ = std::move(head);
    net::async_write(
        stream_, net::buffer(file_chunk_),
        [self = shared_from_this()](error_code ec, std::size_t) { self->OnFileChunkWritten(ec); });
  }

  void OnFileChunkWritten(error_code ec) {
    if (ec) {
      file_body_.reset();
      return Close();
    }
    file_chunk_.resize(kFileChunkBytes);
    auto got = file_body_->Read(file_cursor_, file_chunk_);
    if (!got) {
      // The head promised more bytes than can be sent: end the connection so the client notices.
      base::PrintStderr(fmt::format("http: {}\n", got.error().Text()));
      file_body_.reset();
      return Close();
    }
    if (*got == 0) {
      file_body_.reset();
      file_chunk_ = std::string();
      if (!keep_alive_) return Close();
      return ReadHeader();
    }
    file_chunk_.resize(*got);
    net::async_write(
        stream_, net::buffer(file_chunk_),
        [self = shared_from_this()](error_code ec, std::size_t) { self->OnFileChunkWritten(ec); });
  }

  // --- gRPC-Web calls ---

  void StartCall(Request request) {
    bool text_form = grpcweb::IsGrpcWebText(request.Header("Content-Type"));
    grpcweb::PreparedCall prepared =
        grpcweb::PrepareGrpcWebCall(rpc_, request.path, text_form, request.body);
    BeginResponse(text_form);
    if (prepared.handler == nullptr) return EndResponse(prepared.status, text_form);

    context_ = std::make_shared<rpc::CallContext>();
    WatchForDisconnect();
    std::thread([self = shared_from_this(), handler = prepared.handler, context = context_,
                 message = std::move(prepared.message), text_form] {
      struct Sink : rpc::MessageSink {
        Session& session;
        const rpc::CallContext& context;
        bool text_form;
        Sink(Session& s, const rpc::CallContext& c, bool t)
            : session(s), context(c), text_form(t) {}
        bool Send(std::string serialized) override {
          return session.SendMessage(serialized, text_form, context);
        }
      } sink(*self, *context, text_form);
      rpc::Status status = (*handler)(message, *context, sink);
      self->FinishCall(std::move(status), text_form);
    }).detach();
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
    call_returned_ = true;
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
    if (context_) context_->Cancel();
  }

  bool CallComplete() const {
    return in_call_ && call_returned_ && write_queue_.empty() && !writing_;
  }

  void MaybeEndCall() {
    if (!CallComplete()) return;
    if (broken_ || peer_gone_ || !keep_alive_) return Close();
    if (watching_) {
      error_code ec;
      stream_.socket().cancel(ec);  // OnWatch comes back here once the read is aborted
      return;
    }
    in_call_ = false;
    context_.reset();
    ReadHeader();
  }

  // --- the write queue of a gRPC-Web response ---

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

  void Close() {
    if (closed_) return;
    closed_ = true;
    gone_ = true;
    if (context_) context_->Cancel();
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.socket().cancel(ec);
  }

  beast::tcp_stream stream_;
  const HttpRouter& router_;
  const rpc::Server& rpc_;
  std::string peer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;

  // State below is touched only on the session's strand.
  bool keep_alive_ = true;
  bool closed_ = false;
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
  // The file body being written, with its read position and the chunk on the wire.
  std::shared_ptr<const FileBody> file_body_;
  FileBody::Cursor file_cursor_;
  std::string file_chunk_;

  // Shared with the call's thread.
  std::atomic<bool> gone_{false};
  std::atomic<std::size_t> queued_bytes_{0};
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(net::io_context& io, tcp::acceptor acceptor, std::string addr, const HttpRouter& router,
           const rpc::Server& rpc)
      : io_(io),
        acceptor_(std::move(acceptor)),
        retry_(acceptor_.get_executor()),
        addr_(std::move(addr)),
        router_(router),
        rpc_(rpc) {}

  void Accept() {
    if (stopped_) return;
    acceptor_.async_accept(net::make_strand(io_),
                           [self = shared_from_this()](error_code ec, tcp::socket socket) {
                             self->OnAccept(ec, std::move(socket));
                           });
  }

  const std::string& failure() const { return failure_; }

  // The strand every step of the listener runs on.
  tcp::acceptor::executor_type executor() { return acceptor_.get_executor(); }

  // On the listener's strand: no more connections; every open one is shut down.
  void Stop() {
    stopped_ = true;
    error_code ec;
    acceptor_.close(ec);
    retry_.cancel();
    std::lock_guard lock(sessions_mutex_);
    for (const auto& weak : sessions_) {
      if (auto session = weak.lock()) session->Shutdown();
    }
    sessions_.clear();
  }

 private:
  void OnAccept(error_code ec, tcp::socket socket) {
    if (stopped_) return;
    if (!ec) {
      delay_ = std::chrono::milliseconds(0);
      auto session = std::make_shared<Session>(std::move(socket), router_, rpc_);
      {
        std::lock_guard lock(sessions_mutex_);
        std::erase_if(sessions_, [](const auto& weak) { return weak.expired(); });
        sessions_.push_back(session);
      }
      session->Start();
      return Accept();
    }
    // Running out of descriptors or memory passes: wait a little and accept again.
    if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
        ec == net::error::no_memory || ec == net::error::connection_aborted ||
        ec == net::error::interrupted) {
      delay_ = std::min(std::max(delay_ * 2, std::chrono::milliseconds(5)),
                        std::chrono::milliseconds(1000));
      retry_.expires_after(delay_);
      retry_.async_wait([self = shared_from_this()](error_code) { self->Accept(); });
      return;
    }
    failure_ = fmt::format("accept tcp {}: accept: {}", addr_, ec.message());
    io_.stop();
  }

  net::io_context& io_;
  tcp::acceptor acceptor_;
  net::steady_timer retry_;
  std::string addr_;
  const HttpRouter& router_;
  const rpc::Server& rpc_;
  std::chrono::milliseconds delay_{0};
  std::string failure_;
  std::atomic<bool> stopped_{false};
  std::mutex sessions_mutex_;
  std::vector<std::weak_ptr<Session>> sessions_;  // guarded by sessions_mutex_
};

}  // namespace

struct HttpServer::State {
  net::io_context io;
  std::mutex mutex;
  std::shared_ptr<Listener> listener;  // guarded by mutex; set while serving
  bool stopped = false;                // guarded by mutex
};

HttpServer::HttpServer(const HttpRouter& router, const rpc::Server& rpc)
    : router_(router), rpc_(rpc), state_(std::make_unique<State>()) {}

HttpServer::~HttpServer() = default;

void HttpServer::Stop(std::chrono::milliseconds grace) {
  std::shared_ptr<Listener> listener;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
    listener = state_->listener;
  }
  if (listener) net::post(listener->executor(), [listener] { listener->Stop(); });
  // The calls' statuses leave within the grace; then the loop ends and Serve returns.
  std::this_thread::sleep_for(grace);
  state_->io.stop();
}

std::string HttpServer::Serve(std::string_view addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos)
    return fmt::format("listen tcp {}: missing port in address", addr);
  std::string_view host = addr.substr(0, colon);
  std::string_view port_text = addr.substr(colon + 1);
  int port = -1;
  auto [end, err] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (err != std::errc() || end != port_text.data() + port_text.size() || port < 0 ||
      port > 65535) {
    return fmt::format("listen tcp: address {}: invalid port", port_text);
  }
  error_code ec;
  auto address = net::ip::make_address(std::string(host), ec);
  if (ec) return fmt::format("listen tcp: lookup {}: {}", host, ec.message());

  net::io_context& io = state_->io;
  tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  tcp::acceptor acceptor(net::make_strand(io));
  if (acceptor.open(endpoint.protocol(), ec); ec) {
    return fmt::format("listen tcp {}: socket: {}", addr, ec.message());
  }
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (acceptor.bind(endpoint, ec); ec) {
    return fmt::format("listen tcp {}: bind: {}", addr, ec.message());
  }
  if (acceptor.listen(net::socket_base::max_listen_connections, ec); ec) {
    return fmt::format("listen tcp {}: listen: {}", addr, ec.message());
  }

  auto listener =
      std::make_shared<Listener>(io, std::move(acceptor), std::string(addr), router_, rpc_);
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) return "";
    state_->listener = listener;
  }
  listener->Accept();
  unsigned extra_threads = std::max(2u, std::thread::hardware_concurrency()) - 1;
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < extra_threads; ++i) threads.emplace_back([&io] { io.run(); });
  io.run();
  // A failed listener or Stop ends the loop.
  for (auto& thread : threads) thread.join();
  return listener->failure();
}

}  // namespace app::web::http
