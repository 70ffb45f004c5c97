/*
 * Checks the HTTP router in process, with hand-built requests and no socket. Make builds a request
 * and splits its target, and Serve hands it to the router and unwraps the response. The first
 * tests use the routes of web::ServiceRouter; the later ones register small handlers of their own
 * to bring about redirects, parameters, exceptions and attached errors. What the router reports
 * about a request is read by capturing stderr or stdout around the call.
 */
#include "app/web/http/router.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "app/web/routes.h"

namespace app::web::http {
namespace {

// The target must be stored before SplitTarget runs, since that call reads it from the same
// request it fills in.
Request Make(std::string method, std::string target) {
  Request request;
  request.method = std::move(method);
  request.target = std::move(target);
  SplitTarget(request.target, request);
  request.peer_address = "127.0.0.1";
  return request;
}

// value() throws when the router gives back no response, so a test that expects an abandoned
// response has to call router.Serve itself.
Response Serve(const HttpRouter& router, Request request) { return router.Serve(request).value(); }

TEST(RouterTest, InfoAnswersAckWithJsonType) {
  task::TaskManager manager(1, "");
  HttpRouter router = web::ServiceRouter(false, manager);
  // The second target shows that a query string plays no part in matching the route.
  for (const char* target : {"/info", "/info?x=1"}) {
    Response response = Serve(router, Make("GET", target));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(response.body, R"({"ack":true})");
  }
}

TEST(RouterTest, UnknownPathsAndMethodsGetThePlain404) {
  task::TaskManager manager(1, "");
  HttpRouter router = web::ServiceRouter(false, manager);
  // A known path with the wrong method gets the same 404 as an unknown path, not a 405, and HEAD
  // is not answered by the GET route.
  for (auto [method, target] : {std::pair{"POST", "/info"},
                                {"GET", "/nothing"},
                                {"OPTIONS", "/info"},
                                {"HEAD", "/info"},
                                {"GET", "/"},
                                {"GET", "/info/x"}}) {
    Response response = Serve(router, Make(method, target));
    EXPECT_EQ(response.status, 404) << method << " " << target;
    EXPECT_EQ(response.Header("Content-Type"), "text/plain");
    EXPECT_EQ(response.body, "404 page not found");
  }
}

TEST(RouterTest, TrailingSlashRedirectsToTheRoute) {
  HttpRouter router(false);
  router.Handle("GET", "/info", "info", web::Info);
  router.Handle("POST", "/things", "things", [](RouteContext&) {});
  router.Handle("GET", "/dir/", "dir", [](RouteContext&) {});
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* location;
  };
  // GET redirects with 301 and POST with 307, which makes a client repeat the method and body. The
  // slash is removed or added to fit the registered route, and a query moves along: /info/?a=b
  // becomes /info?a=b.
  for (const Case& c :
       {Case{"GET", "/info/", 301, "/info"}, Case{"GET", "/info/?a=b", 301, "/info?a=b"},
        Case{"POST", "/things/", 307, "/things"}, Case{"GET", "/dir", 301, "/dir/"}}) {
    Response response = Serve(router, Make(c.method, c.target));
    EXPECT_EQ(response.status, c.status) << c.target;
    EXPECT_EQ(response.Header("Location"), c.location) << c.target;
  }
}

TEST(RouterTest, ParametersComeFromTheirSegments) {
  HttpRouter router(false);
  std::string seen;
  router.Handle("GET", "/image/:id/:type", "image", [&](RouteContext& context) {
    // Copied into a string because Serve owns its request by value, and that request is gone when
    // the test reads seen.
    seen = std::string(context.Param("id")) + "|" + std::string(context.Param("type"));
  });
  EXPECT_EQ(Serve(router, Make("GET", "/image/42/original")).status, 200);
  EXPECT_EQ(seen, "42|original");
  // An empty segment does not count as a value for :id, and a surplus segment does not match
  // either.
  EXPECT_EQ(Serve(router, Make("GET", "/image//original")).status, 404);
  EXPECT_EQ(Serve(router, Make("GET", "/image/1/2/3")).status, 404);
}

TEST(RouterTest, CrashInAHandlerAnswers500AndHidesAuthorization) {
  // The error text must be reported in both modes and the token in neither; the header lines are
  // expected just in the verbose one.
  for (bool verbose : {false, true}) {
    HttpRouter router(verbose);
    router.Handle("GET", "/boom", "boom", [](RouteContext&) { throw std::runtime_error("kaput"); });
    Request request = Make("GET", "/boom");
    request.headers = {{"Authorization", "Bearer secret-token"}, {"X-Other", "visible"}};
    testing::internal::CaptureStderr();
    Response response = Serve(router, request);
    std::string report = testing::internal::GetCapturedStderr();
    EXPECT_EQ(response.status, 500);
    EXPECT_TRUE(response.body.empty());
    EXPECT_NE(report.find("kaput"), std::string::npos) << report;
    EXPECT_EQ(report.find("secret-token"), std::string::npos) << report;
    if (verbose) {
      EXPECT_NE(report.find("Authorization: *"), std::string::npos) << report;
      EXPECT_NE(report.find("X-Other: visible"), std::string::npos) << report;
    }
  }
}

TEST(RouterTest, BrokenClientConnectionAbandonsTheResponse) {
  HttpRouter router(false);
  router.Handle("GET", "/pipe", "pipe", [](RouteContext&) {
    throw std::system_error(EPIPE, std::system_category(), "write");
  });
  Request request = Make("GET", "/pipe");
  // The lower-case name, unlike the one in the crash test, requires the value to stay out of the
  // report whatever the case of the header name.
  request.headers = {{"authorization", "hidden"}};
  testing::internal::CaptureStderr();
  auto response = router.Serve(request);
  std::string report = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(response.has_value());
  EXPECT_EQ(report.find("hidden"), std::string::npos) << report;
  EXPECT_NE(report.find("write"), std::string::npos) << report;
}

TEST(RouterTest, AttachedErrorsGoToTheRequestLog) {
  HttpRouter router(false);
  router.Handle("GET", "/err", "err", [](RouteContext& context) {
    context.response.status = 404;
    context.AttachError("image not found");
  });
  testing::internal::CaptureStdout();
  Serve(router, Make("GET", "/err?q=1"));
  std::string log = testing::internal::GetCapturedStdout();
  // Compares the end of the log alone, so whatever precedes the method on its line is left open.
  // The target is logged with its query.
  EXPECT_TRUE(log.ends_with("GET      /err?q=1\nError #01: image not found\n")) << log;
}

}  // namespace
}  // namespace app::web::http
