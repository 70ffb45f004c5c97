// The HTTP router for every request that is not gRPC-Web: GET routes with ":param" segments, the
// 404 answer, trailing-slash redirects, a request-log line per request and crash recovery around
// each handler. Routes are registered before serving; Serve is then safe from any thread.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/error.h"
#include "app/web/http/http_types.h"

namespace app::web::http {

// What a route handler works with: the request, its path parameters, the response it fills and
// the errors it attaches (written under the request-log line).
struct RouteContext {
  const Request& request;
  std::map<std::string, std::string, std::less<>> params;
  Response response;
  std::vector<std::string> errors;
  // Set when the client connection broke while the handler wrote: nothing more is sent.
  bool abandon_connection = false;

  std::string_view Param(std::string_view name) const;
  void AttachError(std::string text) { errors.push_back(std::move(text)); }
};

using RouteHandler = std::function<void(RouteContext&)>;

// Where a route's handler runs: on the connection's io thread (quick work in memory only), or on
// the server's pool for work that may block (anything that opens or reads files).
enum class RouteRuns { kOnLoop, kOffLoop };

class HttpRouter {
 public:
  // `verbose`: debug mode; a warning, the route table and crash reports with request headers go
  // to stderr.
  explicit HttpRouter(bool verbose);

  void Handle(std::string method, std::string pattern, std::string handler_name,
              RouteHandler handler, RouteRuns runs = RouteRuns::kOnLoop);

  // Whether the request's route runs off the io threads (a request that matches no route is
  // answered on them).
  bool RunsOffLoop(const Request& request) const;

  // Routes one request, logs it and returns the response; an error when the client's connection
  // broke while the handler wrote (the handler set `abandon_connection`): the caller closes the
  // connection without writing.
  std::expected<Response, Error> Serve(const Request& request) const;

  // The answer to a request the server refused before routing it: `status` with `text` as a
  // plain-text body, and the request-log line.
  Response Refuse(const Request& request, int status, std::string text) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // ":name" marks a parameter
    RouteHandler handler;
    RouteRuns runs = RouteRuns::kOnLoop;
  };

  const Route* Match(std::string_view method, std::string_view path,
                     std::map<std::string, std::string, std::less<>>* params) const;
  void Run(const Route& route, RouteContext& context) const;
  void Log(const Request& request, int status, std::chrono::steady_clock::time_point started,
           std::vector<std::string> errors) const;

  bool verbose_;
  std::vector<Route> routes_;
};

}  // namespace app::web::http
