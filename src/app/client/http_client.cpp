// The only file of the client that sees Asio and Beast: a socket in non-blocking mode whose every
// read and write waits in poll (wait.h) first, and Beast's response parser fed by hand.
#include "app/client/http_client.h"

// clang-format off
#include <utility>  // before Boost: Asio needs std::exchange under C++20 and later
// clang-format on

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <limits>

#include "app/base/fs.h"
#include "app/base/os/descriptors.h"
#include "app/base/text.h"

namespace app::client {
namespace {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

// Puts the failed operation before the system's reason, as in "read: Connection reset by peer".
Error SocketError(std::string_view op, const boost::system::error_code& ec) {
  return Error::New(fmt::format("{}: {}", op, ec.message()));
}

// A non-blocking TCP socket connected to 127.0.0.1:port, or the reason why not.
std::expected<int, Error> ConnectLoopback(std::uint16_t port, std::chrono::milliseconds limit,
                                          int stop_fd) {
  // On success the caller owns the descriptor; each failure after this point closes it before
  // returning.
  auto made = base::os::MakeSocket(AF_INET, SOCK_STREAM, /*nonblocking=*/true);
  if (!made) return std::unexpected(Error::New("socket: " + base::fs::ErrnoReason(made.error())));
  const int fd = *made;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A non-blocking connect may finish at once, and then there is nothing to wait for.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
  if (errno != EINPROGRESS) {
    // Saved first, because close may overwrite errno before the message is built.
    const int error = errno;
    ::close(fd);
    return std::unexpected(
        Error::New(fmt::format("connect to 127.0.0.1:{}: {}", port, base::fs::ErrnoReason(error))));
  }
  // The socket becomes writable when the attempt ends, whether it succeeded or failed. The wait
  // can end early through stop_fd.
  if (Error error =
          WaitFor(fd, POLLOUT, {.stop_fd = stop_fd, .idle_limit = limit, .check_alive = {}},
                  "connecting")) {
    ::close(fd);
    return std::unexpected(error);
  }
  // Writability alone does not tell success from refusal; the outcome of the attempt is held in
  // SO_ERROR.
  int so_error = 0;
  socklen_t length = sizeof so_error;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &length);
  if (so_error != 0) {
    ::close(fd);
    return std::unexpected(Error::New(
        fmt::format("connect to 127.0.0.1:{}: {}", port, base::fs::ErrnoReason(so_error))));
  }
  return fd;
}

}  // namespace

// The view points into `headers`, so it must not outlive this head or a change to it. A header
// present with an empty value looks the same as an absent one.
std::string_view HttpHead::Header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (base::EqualsIgnoreCase(field, name)) return value;
  }
  return {};
}

// Bytes travel from the socket to `pending`, then into the parser, whose body string ReadBody
// empties. Step drives this one move at a time, and its callers check the parser between moves.
struct HttpConnection::Impl {
  // Never run: the socket needs a context to exist, but its reads and writes are direct calls. It
  // is declared before the socket so that it outlives it.
  net::io_context io;
  tcp::socket socket{io};
  WaitPolicy policy;
  bhttp::response_parser<bhttp::string_body> parser;
  std::string pending;  // bytes read from the socket that the parser has not taken yet
  bool eof = false;

  // Reads what the socket has, after a bounded wait.
  Error ReadMore() {
    if (Error error = WaitFor(socket.native_handle(), POLLIN, policy, "waiting for an answer")) {
      return error;
    }
    std::array<char, 16384> buffer;
    boost::system::error_code ec;
    const std::size_t got = socket.read_some(net::buffer(buffer), ec);
    // Poll can report a socket ready that then has nothing to read. That counts as success without
    // progress, and the caller's loop waits again.
    if (ec == net::error::would_block || ec == net::error::try_again) return {};
    // Not an error yet, since an answer without a length ends by closing; Step lets the parser
    // judge whether it was complete.
    if (ec == net::error::eof) {
      eof = true;
      return {};
    }
    if (ec) return SocketError("read", ec);
    pending.append(buffer.data(), got);
    return {};
  }

  // One step: the parser takes pending bytes, or learns of the end of the stream, or more bytes
  // are read when it needs them.
  Error Step() {
    boost::system::error_code ec;
    if (!pending.empty()) {
      // The parser may take only part of the bytes. Half a header line, for example, stays in
      // `pending` and is offered again once the next read has completed it.
      const std::size_t used = parser.put(net::buffer(pending), ec);
      pending.erase(0, used);
      // need_more with bytes taken still hands over what they held (a chunk's data, say).
      if (ec && ec != bhttp::error::need_more) return SocketError("reading the answer", ec);
      // Returning here lets the caller look at the parser first; reading on could wait for bytes
      // that will not come when the answer is already complete.
      if (used > 0) return {};
      ec = {};
    }
    // Checked only after `pending` was offered, so bytes that arrived before the close are still
    // parsed.
    if (eof) {
      // Completes a body that is delimited by the close, and reports an error for one cut short of
      // its Content-Length or last chunk.
      parser.put_eof(ec);
      if (ec || !parser.is_done()) {
        return Error::New("the service closed the connection before the end of its answer");
      }
      return {};
    }
    return ReadMore();
  }
};

HttpConnection::HttpConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr can destroy Impl only where the type is complete.
HttpConnection::~HttpConnection() = default;

std::expected<std::unique_ptr<HttpConnection>, Error> HttpConnection::Open(
    std::uint16_t port, std::chrono::milliseconds connect_limit, WaitPolicy policy) {
  // Connecting has its own limit and takes only stop_fd from the policy; the rest applies to the
  // waits that follow.
  auto fd = ConnectLoopback(port, connect_limit, policy.stop_fd);
  if (!fd) return std::unexpected(fd.error());
  auto impl = std::make_unique<Impl>();
  boost::system::error_code ec;
  // From a successful assign on, the socket owns the descriptor and closes it; after a failure it
  // is still ours to close.
  impl->socket.assign(tcp::v4(), *fd, ec);
  if (ec) {
    ::close(*fd);
    return std::unexpected(SocketError("socket", ec));
  }
  // The descriptor is already non-blocking, but Asio must be told too: otherwise its read_some and
  // write_some would wait by themselves when nothing is ready, outside the limits of the policy.
  impl->socket.non_blocking(true, ec);
  impl->policy = std::move(policy);
  // Lets one put go on from the head into the body instead of stopping between them.
  impl->parser.eager(true);
  // Lifts Beast's default cap, as answers may be long and ReadBody drains them piece by piece. The
  // head stays limited to 64 KiB, and a longer one fails in Step.
  impl->parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  impl->parser.header_limit(64 * 1024);
  return std::unique_ptr<HttpConnection>(new HttpConnection(std::move(impl)));
}

void HttpConnection::SetPolicy(WaitPolicy policy) { impl_->policy = std::move(policy); }

Error HttpConnection::Send(const HttpRequest& request) {
  std::string head =
      fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\n", request.method, request.target);
  for (const auto& [name, value] : request.headers) head += fmt::format("{}: {}\r\n", name, value);
  // A POST with an empty body still states "Content-Length: 0", so the service knows that nothing
  // follows; a GET without a body leaves the header out.
  if (request.method != "GET" || !request.body.empty()) {
    head += fmt::format("Content-Length: {}\r\n", request.body.size());
  }
  head += "\r\n";
  const std::string bytes = head + request.body;
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // A write may take only part of the bytes, so each round waits again and goes on from `sent`.
    // When the socket would block, nothing is added and the round is repeated.
    if (Error error =
            WaitFor(impl_->socket.native_handle(), POLLOUT, impl_->policy, "sending a request")) {
      return error;
    }
    boost::system::error_code ec;
    sent += impl_->socket.write_some(net::buffer(bytes.data() + sent, bytes.size() - sent), ec);
    if (ec && ec != net::error::would_block && ec != net::error::try_again) {
      return SocketError("write", ec);
    }
  }
  return {};
}

// Body bytes that came along with the head may already be in the parser afterwards; ReadBody hands
// them out first.
std::expected<HttpHead, Error> HttpConnection::ReadHead() {
  while (!impl_->parser.is_header_done()) {
    if (Error error = impl_->Step()) return std::unexpected(error);
  }
  HttpHead head;
  const auto& message = impl_->parser.get();
  head.status = static_cast<int>(message.result_int());
  for (const auto& field : message) {
    head.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return head;
}

std::expected<std::optional<std::string>, Error> HttpConnection::ReadBody() {
  for (;;) {
    std::string& body = impl_->parser.get().body();
    // Tested before is_done, or the last piece would be lost when it arrives together with the
    // end. The exchange leaves an empty string in place for the parser to fill again.
    if (!body.empty()) return std::optional<std::string>(std::exchange(body, std::string()));
    if (impl_->parser.is_done()) return std::optional<std::string>();
    if (Error error = impl_->Step()) return std::unexpected(error);
  }
}

// The limit holds for each wait, so a slow but steady answer may take longer in total. An HTTP
// error such as 404 is a normal return with that status; an Error means that no complete answer
// was read.
std::expected<HttpAnswer, Error> HttpGet(std::uint16_t port, std::string_view target,
                                         std::chrono::milliseconds limit, int stop_fd) {
  auto connection = HttpConnection::Open(
      port, limit, {.stop_fd = stop_fd, .idle_limit = limit, .check_alive = {}});
  if (!connection) return std::unexpected(connection.error());
  HttpRequest request{.method = "GET", .target = std::string(target), .headers = {}, .body = {}};
  request.headers.emplace_back("Connection", "close");
  if (Error error = (*connection)->Send(request)) return std::unexpected(error);
  auto head = (*connection)->ReadHead();
  if (!head) return std::unexpected(head.error());
  HttpAnswer answer{.status = head->status, .body = {}};
  for (;;) {
    auto piece = (*connection)->ReadBody();
    if (!piece) return std::unexpected(piece.error());
    if (!*piece) return answer;
    answer.body += **piece;
  }
}

}  // namespace app::client
