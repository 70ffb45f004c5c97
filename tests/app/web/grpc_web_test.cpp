/*
 * Tests what happens to a gRPC-Web call before its handler runs: recognising the request, choosing
 * the response headers, and turning a POST into a handler and message bytes. The requests come
 * from Post, and the preparation tests share a server with a TolmRPC service registered on it.
 * PrepareGrpcWebCall gives either a handler with its message or a null handler with a status that
 * says why.
 */
#include "app/web/grpc_web.h"

#include <gtest/gtest.h>

#include "app/web/grpcweb/frame_codec.h"
#include "app/web/tolm_rpc.h"

namespace app::web {
namespace {

// The target has to be set before SplitTarget reads it. The header list is assigned whole, so the
// content type is the only header.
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
  // Both comparisons are case-sensitive: "post" and "Application/grpc-web" are refused. Plain
  // application/grpc is refused as well, since it lacks the -web part of the prefix.
  for (const Case& c : {Case{"POST", "application/grpc-web", true},
                        Case{"POST", "application/grpc-web+proto", true},
                        Case{"POST", "application/grpc-web-text", true},
                        Case{"POST", "application/grpc-web-text+proto", true},
                        Case{"POST", "application/grpc", false},
                        Case{"POST", "Application/grpc-web", false},
                        Case{"GET", "application/grpc-web", false},
                        Case{"OPTIONS", "application/grpc-web", false},
                        Case{"post", "application/grpc-web", false}}) {
    Request request = Post("/Service/SubscribeTick", c.content_type, "");
    // Post sets POST, so the method under test is written over it afterwards.
    request.method = c.method;
    EXPECT_EQ(IsGrpcWebRequest(request), c.grpc_web) << c.method << " " << c.content_type;
  }
}

TEST(GrpcWebResponseHeadersTest, CarryPermissiveCorsAndTheRequestsFamily) {
  for (bool text : {false, true}) {
    Response response;
    response.headers = GrpcWebResponseHeaders(text);
    EXPECT_EQ(response.Header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(response.Header("Access-Control-Allow-Headers"), "*");
    EXPECT_EQ(response.Header("Vary"), "Origin");
    EXPECT_FALSE(response.Header("Access-Control-Expose-Headers").empty());
    // Only the text flag selects the type, so +proto is named even if the request left it out.
    EXPECT_EQ(response.Header("Content-Type"),
              text ? "application/grpc-web-text+proto" : "application/grpc-web+proto");
  }
}

class PrepareCallTest : public testing::Test {
 protected:
  PrepareCallTest() { RegisterServiceServer(server_, service_); }
  rpc::Server server_;
  // Members are built in declaration order, so manager_ must stay above service_, which takes it
  // in its constructor. Registration waits for the constructor body, when all of them exist.
  task::TaskManager manager_{1};
  TolmRPC service_{manager_};
};

TEST_F(PrepareCallTest, FindsTheMethodAndItsMessageInBothForms) {
  std::string frame = grpcweb::EncodeDataFrame("\x08\x01", false);
  PreparedCall binary = PrepareGrpcWebCall(
      server_, Post("/Service/SubscribeTick", "application/grpc-web+proto", frame));
  ASSERT_NE(binary.handler, nullptr) << binary.status.message;
  // The message comes out without its five-byte frame header; in the text form below the base64
  // layer is gone as well.
  EXPECT_EQ(binary.message, "\x08\x01");

  std::string text_frame = grpcweb::EncodeDataFrame("\x08\x01", true);
  PreparedCall text =
      PrepareGrpcWebCall(server_, Post("/Service/SubscribeTick", "application/grpc-web-text", text_frame));
  ASSERT_NE(text.handler, nullptr) << text.status.message;
  EXPECT_EQ(text.message, "\x08\x01");
}

TEST_F(PrepareCallTest, RefusesWhatCannotBeCalled) {
  // The explicit length 5 is needed because the literal starts with a zero byte. After the flag
  // byte, 00 40 00 01 reads as 0x400001, one more than 4 MiB.
  std::string oversized_header("\x00\x00\x40\x00\x01", 5);  // 4,194,305 bytes announced
  struct Case {
    const char* path;
    std::string body;
    rpc::StatusCode code;
  };
  // The path is judged before the body: "/nothing" has an empty body yet yields kUnimplemented,
  // while the same body on a known method yields kInternal. The other kInternal bodies announce
  // nine bytes but bring two, or hold two messages where one is expected.
  const Case cases[] = {
      {"/Service/Nope", grpcweb::EncodeDataFrame("", false), rpc::StatusCode::kUnimplemented},
      {"/Other/SubscribeTick", grpcweb::EncodeDataFrame("", false), rpc::StatusCode::kUnimplemented},
      {"/nothing", "", rpc::StatusCode::kUnimplemented},
      {"/Service/SubscribeTick", oversized_header, rpc::StatusCode::kResourceExhausted},
      {"/Service/SubscribeTick", std::string("\x00\x00\x00\x00\x09xx", 7), rpc::StatusCode::kInternal},
      {"/Service/SubscribeTick", "", rpc::StatusCode::kInternal},
      {"/Service/SubscribeTick",
       grpcweb::EncodeDataFrame("", false) + grpcweb::EncodeDataFrame("", false),
       rpc::StatusCode::kInternal},
  };
  for (const Case& c : cases) {
    PreparedCall call = PrepareGrpcWebCall(server_, Post(c.path, "application/grpc-web", c.body));
    EXPECT_EQ(call.handler, nullptr) << c.path;
    EXPECT_EQ(call.status.code, c.code) << c.path << ": " << call.status.message;
    EXPECT_FALSE(call.status.message.empty());
  }
}

TEST_F(PrepareCallTest, UnknownMethodNamesWhatWasMissing) {
  // The empty body would be an error of its own, but the failed lookup is reported first.
  PreparedCall method = PrepareGrpcWebCall(server_, Post("/Service/Nope", "application/grpc-web", ""));
  EXPECT_EQ(method.status.message, "unknown method Nope for service Service");
  // Neither part of this path is known, and the service is the one named.
  PreparedCall service = PrepareGrpcWebCall(server_, Post("/Other/X", "application/grpc-web", ""));
  EXPECT_EQ(service.status.message, "unknown service Other");
}

}  // namespace
}  // namespace app::web
