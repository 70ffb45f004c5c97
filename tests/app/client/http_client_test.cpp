/*
 * Runs the HTTP client against a real loopback socket whose server follows a script. Each test
 * starts a server, connects and sends one request through Connect, then reads the head and, where
 * it matters, the body. Promises and futures order the two threads where timing matters. The tests
 * cover prompt delivery of chunks, an answer cut short, and the ways a wait on a silent service
 * ends.
 */
#include "app/client/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "app/client/errors.h"

namespace app::client {
namespace {

using namespace std::chrono_literals;

// A one-connection server on a loopback port: accepts, reads the request head, then runs
// `script` with the connection's descriptor.
class OneShotServer {
 public:
  // The port is left at zero, so the system picks a free one and getsockname reads it back. The
  // socket listens before the thread starts, so a client can connect as soon as the constructor
  // returns.
  explicit OneShotServer(std::function<void(int)> script) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 1);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, script = std::move(script)] {
      const int fd = ::accept(listener_, nullptr, nullptr);
      std::string request;
      char buffer[1024];
      // The head may arrive in several reads, so they are gathered until the blank line that ends
      // it. The script runs even if the client closes early.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
      }
      script(fd);
      ::close(fd);
    });
  }
  ~OneShotServer() {
    // Waits for the script to end before the listener is closed. The thread sits in accept until a
    // client connects, so a test has to connect before the server goes out of scope.
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t Port() const { return port_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A short write counts as a failure too, since the client would then see another answer than the
// test intends.
void Write(int fd, std::string_view bytes) {
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// Returns with the request already sent, so the caller goes straight to ReadHead. Send gives a
// value that tests false when it succeeds.
std::unique_ptr<HttpConnection> Connect(std::uint16_t port, WaitPolicy policy) {
  auto connection = HttpConnection::Open(port, 2s, std::move(policy));
  EXPECT_TRUE(connection.has_value()) << connection.error().Text();
  HttpRequest request;
  request.method = "POST";
  request.target = "/Service/CompressProgress";
  request.body = "x";
  EXPECT_FALSE((*connection)->Send(request));
  return std::move(*connection);
}

TEST(HttpClientTest, EachChunkIsHandedOverAsSoonAsItArrives) {
  // The server sends the second chunk only after the client has seen the first: a client that
  // waited for more bytes before handing over the first would time out.
  std::promise<void> first_seen;
  auto seen = first_seen.get_future();
  OneShotServer server([&seen](int fd) {
    Write(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n");
    // Longer than the client's idle limit of 3s, so a client that held back the first chunk would
    // fail by its own limit first.
    if (seen.wait_for(5s) != std::future_status::ready) return;
    Write(fd, "6\r\nsecond\r\n0\r\n\r\n");
  });
  auto connection = Connect(server.Port(), {.stop_fd = -1, .idle_limit = 3s, .check_alive = {}});
  auto head = connection->ReadHead();
  ASSERT_TRUE(head.has_value()) << head.error().Text();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("transfer-encoding"), "chunked");
  auto piece = connection->ReadBody();
  ASSERT_TRUE(piece.has_value()) << piece.error().Text();
  EXPECT_EQ(piece->value_or(""), "first");
  first_seen.set_value();
  std::string rest;
  for (;;) {
    auto more = connection->ReadBody();
    ASSERT_TRUE(more.has_value()) << more.error().Text();
    // An empty optional is the end of the body; an error is a separate outcome, caught by the
    // assertion above.
    if (!*more) break;
    rest += **more;
  }
  EXPECT_EQ(rest, "second");
}

TEST(HttpClientTest, AnswerCutShortIsAnError) {
  // The chunk announces five bytes, but only three come before the server closes the connection.
  OneShotServer server(
      [](int fd) { Write(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfir"); });
  auto connection = Connect(server.Port(), {.stop_fd = -1, .idle_limit = 3s, .check_alive = {}});
  ASSERT_TRUE(connection->ReadHead().has_value());
  std::expected<std::optional<std::string>, Error> piece;
  // The bytes that did arrive may be handed over first, so reading goes on until an error or an
  // end; a normal end fails the assertion after the loop.
  do {
    piece = connection->ReadBody();
  } while (piece.has_value() && piece->has_value());
  ASSERT_FALSE(piece.has_value());
  EXPECT_NE(piece.error().Text().find("closed the connection"), std::string_view::npos)
      << piece.error().Text();
}

TEST(HttpClientTest, SilentServiceEndsTheWaitByLimitStopOrDeath) {
  int stop_pipe[2];
  ASSERT_EQ(::pipe(stop_pipe), 0);
  const Error died = Error::New("the service stopped unexpectedly");
  struct Case {
    const char* name;
    WaitPolicy policy;
    std::string_view expected;  // a part of the error text
  };
  // Each row enables just one way to end the wait, so the error text shows which one worked. An
  // idle limit of 0ms must not end the wait at once in the other two rows.
  const Case cases[] = {
      {"idle limit", {.stop_fd = -1, .idle_limit = 300ms, .check_alive = {}}, "no answer"},
      {"stop request",
       {.stop_fd = stop_pipe[0], .idle_limit = 0ms, .check_alive = {}},
       errorInterrupted.Text()},
      {"service died",
       {.stop_fd = -1, .idle_limit = 0ms, .check_alive = [&died] { return died; }},
       died.Text()},
  };
  for (const Case& c : cases) {
    std::promise<void> done;
    auto finished = done.get_future();
    // Holds the connection open without a byte of answer until the client has finished.
    OneShotServer server([&finished](int) { finished.wait_for(5s); });
    const auto start = std::chrono::steady_clock::now();
    auto connection = Connect(server.Port(), c.policy);
    // The stop request comes while the client waits for the answer.
    if (c.policy.stop_fd >= 0) {
      ASSERT_EQ(::write(stop_pipe[1], "x", 1), 1);
    }
    auto head = connection->ReadHead();
    // Released before the assertions, so that a failed one does not leave the server's destructor
    // waiting out the 5s.
    done.set_value();
    ASSERT_FALSE(head.has_value()) << c.name;
    EXPECT_NE(head.error().Text().find(c.expected), std::string_view::npos)
        << c.name << ": " << head.error().Text();
    // Well under the 5s for which the server stays silent, so the client ended the wait and not a
    // closed connection.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << c.name;
  }
  ::close(stop_pipe[0]);
  ::close(stop_pipe[1]);
}

}  // namespace
}  // namespace app::client
