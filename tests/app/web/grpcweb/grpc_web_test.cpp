/*
 * Exercises the gRPC-Web request side without sockets: recognising a request, the response
 * headers, finding the method and its message, the timeout value, and reading a body in pieces.
 * Post builds a request as if parsed from the wire, and Prepare passes its path, form and body to
 * PrepareGrpcWebCall. A PreparedCall with a handler carries the message; one without carries the
 * status to answer with. Well-formed bodies come from EncodeDataFrame, broken ones from raw bytes.
 */
#include "app/web/grpcweb/grpc_web.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "app/web/grpcweb/frame_codec.h"
#include "app/web/http/http_types.h"
#include "app/web/tolm_rpc.h"

namespace app::web::grpcweb {
namespace {

using http::Request;
using http::Response;
using http::SplitTarget;

// SplitTarget derives request.path from the target, and Prepare reads that path. The header name
// is stored in lower case while the tests ask for "Content-Type", so the lookup has to ignore
// case.
Request Post(std::string path, std::string content_type, std::string body) {
  Request request;
  request.method = "POST";
  request.target = path;
  SplitTarget(request.target, request);
  request.headers = {{"content-type", std::move(content_type)}};
  request.body = std::move(body);
  return request;
}

TEST(GrpcWebRequestTest, OnlyPostWithTheContentTypePrefixIsGrpcWeb) {
  struct Case {
    const char* method;
    const char* content_type;
    bool grpc_web;
  };
  // The match is a case-sensitive prefix: "application/grpc" is too short, and
  // "Application/grpc-web" or the method "post" fails on case alone.
  for (const Case& c :
       {Case{"POST", "application/grpc-web", true},
        Case{"POST", "application/grpc-web+proto", true},
        Case{"POST", "application/grpc-web-text", true},
        Case{"POST", "application/grpc-web-text+proto", true},
        Case{"POST", "application/grpc", false}, Case{"POST", "Application/grpc-web", false},
        Case{"GET", "application/grpc-web", false}, Case{"OPTIONS", "application/grpc-web", false},
        Case{"post", "application/grpc-web", false}}) {
    Request request = Post("/Service/SubscribeTick", c.content_type, "");
    request.method = c.method;
    EXPECT_EQ(IsGrpcWebRequest(request.method, request.Header("Content-Type")), c.grpc_web)
        << c.method << " " << c.content_type;
  }
}

TEST(GrpcWebResponseHeadersTest, CarryPermissiveCorsAndTheRequestsFamily) {
  for (bool text : {false, true}) {
    Response response;
    for (const ResponseHeader& header : GrpcWebResponseHeaders(text)) {
      response.SetHeader(std::string(header.name), std::string(header.value));
    }
    EXPECT_EQ(response.Header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(response.Header("Access-Control-Allow-Headers"), "*");
    EXPECT_EQ(response.Header("Vary"), "Origin");
    // A browser hides most response headers from a cross-origin script unless this field names
    // them.
    EXPECT_FALSE(response.Header("Access-Control-Expose-Headers").empty());
    EXPECT_EQ(response.Header("Content-Type"),
              text ? "application/grpc-web-text+proto" : "application/grpc-web+proto");
  }
}

// PrepareGrpcWebCall over a request as the HTTP session has it.
PreparedCall Prepare(const rpc::Server& server, const Request& request) {
  // The form follows from the request's own content type, so the string given to Post must agree
  // with how the body was encoded.
  return PrepareGrpcWebCall(server, request.path, IsGrpcWebText(request.Header("Content-Type")),
                            request.body);
}

// The constructor body runs once the members exist, so the service it registers is already built.
// manager_ must stay declared above service_, whose initialiser uses it.
class PrepareCallTest : public testing::Test {
 protected:
  PrepareCallTest() { web::RegisterServiceServer(server_, service_); }
  rpc::Server server_;
  task::TaskManager manager_{1, ""};
  web::TolmRPC service_{manager_};
};

TEST_F(PrepareCallTest, FindsTheMethodAndItsMessageInBothForms) {
  std::string frame = EncodeDataFrame("\x08\x01", false);
  PreparedCall binary =
      Prepare(server_, Post("/Service/SubscribeTick", "application/grpc-web+proto", frame));
  ASSERT_NE(binary.handler, nullptr) << binary.status.message;
  EXPECT_EQ(binary.message, "\x08\x01");

  std::string text_frame = EncodeDataFrame("\x08\x01", true);
  PreparedCall text =
      Prepare(server_, Post("/Service/SubscribeTick", "application/grpc-web-text", text_frame));
  ASSERT_NE(text.handler, nullptr) << text.status.message;
  EXPECT_EQ(text.message, "\x08\x01");
}

TEST_F(PrepareCallTest, RefusesWhatCannotBeCalled) {
  // The explicit length is needed because a plain C string would end at the first zero byte. After
  // the flag byte the length is read high byte first: 0x00400001 is 4 × 1,048,576 + 1. No payload
  // follows, so the header alone must cause the refusal.
  std::string oversized_header("\x00\x00\x40\x00\x01", 5);  // 4,194,305 bytes announced
  struct Case {
    const char* path;
    std::string body;
    rpc::StatusCode code;
  };
  // A failed lookup wins over a bad body: an empty body gives kUnimplemented for "/nothing" but
  // kInternal for a known method. The other kInternal rows announce 9 bytes with 2 present, and
  // send two messages in one body.
  const Case cases[] = {
      {"/Service/Nope", EncodeDataFrame("", false), rpc::StatusCode::kUnimplemented},
      {"/Other/SubscribeTick", EncodeDataFrame("", false), rpc::StatusCode::kUnimplemented},
      {"/nothing", "", rpc::StatusCode::kUnimplemented},
      {"/Service/SubscribeTick", oversized_header, rpc::StatusCode::kResourceExhausted},
      {"/Service/SubscribeTick", std::string("\x00\x00\x00\x00\x09xx", 7),
       rpc::StatusCode::kInternal},
      {"/Service/SubscribeTick", "", rpc::StatusCode::kInternal},
      {"/Service/SubscribeTick", EncodeDataFrame("", false) + EncodeDataFrame("", false),
       rpc::StatusCode::kInternal},
  };
  for (const Case& c : cases) {
    PreparedCall call = Prepare(server_, Post(c.path, "application/grpc-web", c.body));
    EXPECT_EQ(call.handler, nullptr) << c.path;
    EXPECT_EQ(call.status.code, c.code) << c.path << ": " << call.status.message;
    EXPECT_FALSE(call.status.message.empty());
  }
}

TEST_F(PrepareCallTest, UnknownMethodNamesWhatWasMissing) {
  PreparedCall method = Prepare(server_, Post("/Service/Nope", "application/grpc-web", ""));
  EXPECT_EQ(method.status.message, "unknown method Nope for service Service");
  PreparedCall service = Prepare(server_, Post("/Other/X", "application/grpc-web", ""));
  EXPECT_EQ(service.status.message, "unknown service Other");
}

TEST(GrpcTimeoutTest, ReadsEveryUnitAndRefusesAnythingElse) {
  using namespace std::chrono;
  // A value is one to eight digits and one case-sensitive unit. 99999999 seconds are about 10^17
  // ns and fit 64 bits; as many hours are about 3.6 × 10^20 ns, past the limit near 9.2 × 10^18,
  // hence the cap.
  const struct {
    const char* value;
    std::optional<nanoseconds> expected;
  } cases[] = {
      {"1500m", milliseconds(1500)},
      {"2S", seconds(2)},
      {"3M", minutes(3)},
      {"1H", hours(1)},
      {"250u", microseconds(250)},
      {"7n", nanoseconds(7)},
      {"0m", nanoseconds(0)},
      {"99999999S", seconds(99999999)},
      // Eight digits of hours would pass what nanoseconds hold: a century stands for them.
      {"99999999H", duration_cast<nanoseconds>(seconds(std::int64_t{100} * 365 * 24 * 3600))},
      {"", std::nullopt},
      {"m", std::nullopt},
      {"10", std::nullopt},
      {"123456789m", std::nullopt},  // nine digits
      {"-5S", std::nullopt},
      {"5s", std::nullopt},
      {"1.5S", std::nullopt},
      {" 5S", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseGrpcTimeout(c.value), c.expected) << '"' << c.value << '"';
  }
}

// The reader takes a body in any pieces and stops reading at the first sign of a bad one.
TEST(RequestReaderTest, OneMessageInPiecesOrARefusalAsSoonAsItShows) {
  const std::string message = "\x08\x01";
  const std::string body = EncodeDataFrame(message, false);
  RequestReader reader(false);
  // The view covers the loop's own variable, so the reader must take the byte in before Feed
  // returns. Single bytes also split the frame header across calls.
  for (char c : body) ASSERT_TRUE(reader.Feed(std::string_view(&c, 1)));
  auto got = reader.Finish();
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(*got, message);

  // A second message is refused at its header; Feed says so before the body ends.
  RequestReader twice(false);
  // The second header announces 0x1000, or 4096, bytes and none are sent. After Feed returns
  // false, Finish still gives the reason.
  EXPECT_FALSE(twice.Feed(body + std::string("\x00\x00\x00\x10\x00", 5)));
  EXPECT_EQ(twice.Finish().error().code, rpc::StatusCode::kInternal);

  RequestReader oversized(true);
  EXPECT_FALSE(oversized.Feed("AEAAAAE="));  // text form, 4,194,305 bytes announced
  EXPECT_EQ(oversized.Finish().error().code, rpc::StatusCode::kResourceExhausted);
}

}  // namespace
}  // namespace app::web::grpcweb
