// The HTTP server against hostile and unlucky clients, over real sockets: requests for other hosts,
// oversized headers and bodies, floods of frames, clients that stall, handlers that throw, a full
// call pool and deadlines. Times are shortened through ServerLimits; after each attack the server
// still answers.
#include "app/web/http/http_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/web/grpcweb/frame_codec.h"
#include "rpc.pb.h"
#include "support/img_test_support.h"
#include "support/raw_http.h"
#include "support/test_methods.h"

namespace app::web::http {
namespace {

using namespace std::chrono_literals;
using test_support::FreeLoopbackPort;
using test_support::RawConnection;

std::string Get(std::string_view target, std::string_view host_line = "Host: 127.0.0.1\r\n") {
  return std::string("GET ") + std::string(target) + " HTTP/1.1\r\n" + std::string(host_line) +
         "\r\n";
}

// A gRPC-Web POST of `body` (frames) to `method`, with extra header lines.
std::string GrpcPost(std::string_view method, std::string_view body, std::string_view extra = "",
                     std::string_view host_line = "Host: 127.0.0.1\r\n") {
  return std::string("POST /Test/") + std::string(method) + " HTTP/1.1\r\n" +
         std::string(host_line) + "Content-Type: application/grpc-web+proto\r\n" +
         std::string(extra) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

std::string OneMessage() { return grpcweb::EncodeDataFrame("", false); }

class HttpServerTest : public testing::Test {
 protected:
  HttpServerTest() {
    router_.Handle("GET", "/info", "info",
                   [](RouteContext& context) { context.response.body = R"({"ack":true})"; });
    test_support::AddTestMethods(rpc_);
    server_ = std::make_unique<HttpServer>(router_, rpc_, limits_);
    thread_ = std::thread([this] { server_->Serve("127.0.0.1:" + std::to_string(port_)); });
  }
  ~HttpServerTest() override {
    server_->Stop(50ms);
    thread_.join();
  }

  // The server still answers a well-behaved request, quickly.
  void ExpectInfoAnswers() {
    RawConnection info(port_);
    ASSERT_TRUE(info.Send(Get("/info")));
    EXPECT_TRUE(info.ReadUntil(R"({"ack":true})", 2s)) << info.received();
  }

  test_support::LogCapture log_;
  ServerLimits limits_{.header_timeout = 300ms,
                       .body_stall_timeout = 300ms,
                       .idle_timeout = 400ms,
                       .write_stall_timeout = 300ms,
                       .call_threads = 1,
                       .call_queue = 1,
                       .file_threads = 2,
                       .file_queue = 8};
  HttpRouter router_{false};
  rpc::Server rpc_;
  int port_ = FreeLoopbackPort();
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
};

TEST_F(HttpServerTest, RequestsForOtherHostsGet403OnEveryRoute) {
  const struct {
    const char* name;
    std::string request;
    const char* status;
  } cases[] = {
      {"plain route", Get("/info", "Host: evil.example:8080\r\n"), "HTTP/1.1 403 "},
      {"no such route", Get("/nope", "Host: evil.example\r\n"), "HTTP/1.1 403 "},
      {"gRPC-Web", GrpcPost("Forever", OneMessage(), "", "Host: rebind.evil.example\r\n"),
       "HTTP/1.1 403 "},
      {"absolute target", Get("http://evil.example/info", "Host: 127.0.0.1\r\n"), "HTTP/1.1 403 "},
      {"localhost with a port", Get("/info", "Host: localhost:1234\r\n"), "HTTP/1.1 200 "},
      {"IPv6 loopback", Get("/info", "Host: [::1]\r\n"), "HTTP/1.1 200 "},
      {"no Host header", "GET /info HTTP/1.0\r\n\r\n", "HTTP/1.1 200 "},
  };
  for (const auto& c : cases) {
    RawConnection connection(port_);
    ASSERT_TRUE(connection.Send(c.request)) << c.name;
    connection.ReadUntilClosed(2s);
    EXPECT_TRUE(connection.received().starts_with(c.status)) << c.name << ":\n"
                                                             << connection.received();
  }
}

TEST_F(HttpServerTest, OversizedHeadersGet431AndOversizedBodies413) {
  std::string many_fields;
  for (int i = 0; i < 3000; ++i)
    many_fields += "X-F" + std::to_string(i) + ": 0123456789012345\r\n";
  const struct {
    const char* name;
    std::string request;
    const char* status;
  } cases[] = {
      {"a 70 KB field",
       Get("/info", "Host: 127.0.0.1\r\nX-Big: " + std::string(70000, 'a') + "\r\n"),
       "HTTP/1.1 431 "},
      {"a 17 KB field",
       Get("/info", "Host: 127.0.0.1\r\nX-Big: " + std::string(17000, 'a') + "\r\n"),
       "HTTP/1.1 431 "},
      {"over 64 KB of fields", Get("/info", "Host: 127.0.0.1\r\n" + many_fields), "HTTP/1.1 431 "},
      {"a 20 KB body on a plain route",
       "POST /info HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 20000\r\n\r\n" +
           std::string(20000, 'b'),
       "HTTP/1.1 413 "},
      {"a chunked body past the limit",
       "POST /info HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
           std::string("4e20\r\n") + std::string(20000, 'c') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413 "},
  };
  for (const auto& c : cases) {
    RawConnection connection(port_);
    connection.Send(c.request);
    EXPECT_TRUE(connection.ReadUntilClosed(3s)) << c.name;
    EXPECT_TRUE(connection.received().starts_with(c.status)) << c.name << ":\n"
                                                             << connection.received();
  }
  ExpectInfoAnswers();
}

// What follows the one message of a call is refused at the next frame header: the answer comes at
// once and the rest of the body is only read and dropped.
TEST_F(HttpServerTest, AFloodOfFramesAfterTheMessageIsRefusedAtOnce) {
  std::string body = OneMessage();
  const std::string empty = OneMessage();
  for (int i = 0; i < 200000; ++i) body += empty;  // 1 MB of empty frames
  RawConnection connection(port_);
  connection.Send(GrpcPost("Forever", body));
  ASSERT_TRUE(connection.ReadUntil("grpc-status: 13", 5s)) << connection.received();
  EXPECT_NE(connection.received().find("more than one message"), std::string::npos);
  ExpectInfoAnswers();
}

TEST_F(HttpServerTest, StalledClientsAreClosedButOpenStreamsStay) {
  RawConnection stream(port_);
  ASSERT_TRUE(stream.Send(GrpcPost("Forever", OneMessage())));
  ASSERT_TRUE(stream.ReadUntil("HTTP/1.1 200 OK", 2s));

  RawConnection idle(port_);
  RawConnection trickle(port_);
  RawConnection stalled_body(port_);
  ASSERT_TRUE(trickle.Send("GET /info HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  ASSERT_TRUE(stalled_body.Send(
      "POST /Test/Forever HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: application/grpc-web+proto\r\nContent-Length: 10\r\n\r\nabc"));
  // A header that keeps trickling in still has to be complete within its time.
  const auto started = std::chrono::steady_clock::now();
  while (!trickle.closed() && std::chrono::steady_clock::now() - started < 5s) {
    trickle.Send("X");
    trickle.ReadUntilClosed(50ms);
  }
  EXPECT_TRUE(trickle.closed());
  EXPECT_TRUE(idle.ReadUntilClosed(5s));
  EXPECT_TRUE(stalled_body.ReadUntilClosed(5s));
  EXPECT_GT(std::chrono::steady_clock::now() - started, 250ms);

  // The stream has outlived every one of those limits and still delivers its end.
  EXPECT_FALSE(stream.closed());
  EXPECT_FALSE(stream.ReadUntilClosed(100ms));
  ExpectInfoAnswers();
}

// A handler that throws, or that drops an open stream without finishing it: INTERNAL, logged,
// and the connection serves the next request.
TEST_F(HttpServerTest, ABrokenHandlerIsInternalAndTheConnectionGoesOn) {
  for (const char* method : {"Throw", "Drop"}) {
    RawConnection connection(port_);
    ASSERT_TRUE(connection.Send(GrpcPost(method, OneMessage()))) << method;
    ASSERT_TRUE(connection.ReadUntil("grpc-status: 13", 2s)) << method << connection.received();
    ASSERT_TRUE(connection.Send(Get("/info")));
    EXPECT_TRUE(connection.ReadUntil(R"({"ack":true})", 2s)) << method << connection.received();
  }
  EXPECT_NE(log_.Text().find("a bug"), std::string::npos) << log_.Text();
  EXPECT_NE(log_.Text().find("dropped without a status"), std::string::npos) << log_.Text();
}

// One call thread and one queued call: a third call is refused, not queued without end.
TEST_F(HttpServerTest, AFullCallPoolAnswersResourceExhausted) {
  RawConnection running(port_);
  ASSERT_TRUE(running.Send(GrpcPost("Hold", OneMessage())));
  running.ReadUntil("HTTP/1.1 200 OK", 300ms);
  RawConnection queued(port_);
  ASSERT_TRUE(queued.Send(GrpcPost("Hold", OneMessage())));
  queued.ReadUntil("HTTP/1.1 200 OK", 300ms);
  RawConnection refused(port_);
  ASSERT_TRUE(refused.Send(GrpcPost("Hold", OneMessage())));
  EXPECT_TRUE(refused.ReadUntil("grpc-status: 8", 2s)) << refused.received();
  ExpectInfoAnswers();
}

TEST_F(HttpServerTest, DeadlinesEndCallsWithDeadlineExceeded) {
  RawConnection stream(port_);
  ASSERT_TRUE(stream.Send(GrpcPost("Forever", OneMessage(), "grpc-timeout: 200m\r\n")));
  ASSERT_TRUE(stream.ReadUntil("grpc-status: 4", 3s)) << stream.received();
  EXPECT_NE(stream.received().find("grpc-message: context deadline exceeded"), std::string::npos);

  RawConnection malformed(port_);
  ASSERT_TRUE(malformed.Send(GrpcPost("Forever", OneMessage(), "grpc-timeout: soon\r\n")));
  EXPECT_TRUE(malformed.ReadUntil("grpc-status: 13", 2s)) << malformed.received();
}

}  // namespace
}  // namespace app::web::http
