/*
 * Matches requests against the registered routes segment by segment, runs the handler found and
 * turns what it throws into an answer. Serve drives this: Match picks the route and fills the
 * parameters, Run calls the handler, and Log writes the line once the status is known; without a
 * route, Serve answers with a redirect or a 404 itself. RunsOffLoop asks the same Match, so the
 * choice of thread agrees with the route Serve will take. Handle changes the route list without a
 * lock, so registration has to be over before requests arrive.
 */
#include "app/web/http/router.h"

#include <execinfo.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <system_error>

#include "app/base/console.h"
#include "app/web/http/content_type.h"
#include "app/web/http/request_log.h"

namespace app::web::http {
namespace {

// "/a/b" gives {"a", "b"}, "/a/" gives {"a", ""} and "/" gives {""}. The empty last segment comes
// from the loop also running when start equals the size; it is what makes "/a" and "/a/" different
// routes.
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> segments;
  std::size_t start = 1;  // paths begin with "/"
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    segments.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return segments;
}

// The category is compared too, since a number means EPIPE or ECONNRESET only within its own
// category; the same number under another one counts as an ordinary failure.
bool IsBrokenConnection(const std::system_error& failure) {
  int code = failure.code().value();
  return failure.code().category() == std::system_category() &&
         (code == EPIPE || code == ECONNRESET);
}

// The request's header block as it would be sent, with any Authorization value hidden.
std::string HeaderLines(const Request& request) {
  std::string text = fmt::format("{} {} HTTP/1.1\r\n", request.method, request.target);
  for (const auto& field : request.headers) {
    // The length test keeps a longer name that merely begins with these 13 letters from matching,
    // which strncasecmp alone would accept.
    bool secret =
        field.name.size() == 13 && strncasecmp(field.name.c_str(), "Authorization", 13) == 0;
    text += fmt::format("{}: {}\r\n", field.name, secret ? "*" : field.value);
  }
  return text;
}

std::string StackTrace() {
  void* frames[64];
  int count = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, count);
  std::string text;
  for (int i = 0; i < count && symbols != nullptr; ++i) {
    text += symbols[i];
    text += '\n';
  }
  // The strings live in the same block as the pointer array, so one free releases everything. On
  // failure the pointer is null: the loop is skipped, free does nothing and the trace is empty.
  free(symbols);  // NOLINT: allocated by backtrace_symbols with malloc
  return text;
}

std::string Now() {
  std::time_t seconds = std::time(nullptr);
  std::tm local{};
  // localtime_r fills a local struct, where localtime would share one buffer between threads that
  // report at once.
  localtime_r(&seconds, &local);
  return fmt::format("{:%Y/%m/%d - %H:%M:%S}", local);
}

bool StdoutIsTerminal() {
  // Asked once and kept for the life of the process; the initialization of a local static is
  // thread-safe.
  static const bool terminal = isatty(STDOUT_FILENO) == 1;
  return terminal;
}

}  // namespace

// An unknown name gives an empty view. A found one points into params, so it must not outlive the
// context.
std::string_view RouteContext::Param(std::string_view name) const {
  auto found = params.find(name);
  return found == params.end() ? std::string_view() : std::string_view(found->second);
}

HttpRouter::HttpRouter(bool verbose) : verbose_(verbose) {
  if (verbose_) {
    base::PrintStderr(
        "[router-debug] [WARNING] Running in debug mode: routes and crash details go to stderr.\n");
  }
}

void HttpRouter::Handle(std::string method, std::string pattern, std::string handler_name,
                        RouteHandler handler, RouteRuns runs) {
  if (verbose_) {
    base::PrintStderr(
        fmt::format("[router-debug] {:<6} {:<25} --> {}\n", method, pattern, handler_name));
  }
  // The pattern goes through the same split as request paths, so segments can be compared one to
  // one. Order of registration counts: with "/a/:id" added before "/a/list", a request for
  // "/a/list" goes to the first, with id "list".
  routes_.push_back({std::move(method), SplitPath(pattern), std::move(handler), runs});
}

const HttpRouter::Route* HttpRouter::Match(
    std::string_view method, std::string_view path,
    std::map<std::string, std::string, std::less<>>* params) const {
  // SplitPath skips the first character unseen, so a path that doesn't begin with a slash, such as
  // "*", must stop here.
  if (!path.starts_with('/')) return nullptr;
  std::vector<std::string> segments = SplitPath(path);
  for (const Route& route : routes_) {
    if (route.method != method || route.segments.size() != segments.size()) continue;
    bool matches = true;
    for (std::size_t i = 0; i < segments.size() && matches; ++i) {
      const std::string& want = route.segments[i];
      if (want.starts_with(':')) {
        // A parameter needs at least one character: "/a/" does not match "/a/:id" with an empty
        // id.
        matches = !segments[i].empty();
      } else {
        matches = want == segments[i];
      }
    }
    if (!matches) continue;
    // Filled after the whole path has matched, so a route that fails halfway leaves no parameters
    // behind.
    if (params != nullptr) {
      for (std::size_t i = 0; i < segments.size(); ++i) {
        if (route.segments[i].starts_with(':')) {
          (*params)[route.segments[i].substr(1)] = segments[i];
        }
      }
    }
    // Points into routes_; a later Handle could reallocate the vector and leave it dangling.
    return &route;
  }
  return nullptr;
}

void HttpRouter::Run(const Route& route, RouteContext& context) const {
  // A crash inside a handler ends this request with 500; the service keeps serving.
  auto recover = [&](const std::string& failure, bool broken) {
    if (broken) {
      base::PrintStderr(
          fmt::format("[Recovery] {} {}\n{}\n", Now(), failure, HeaderLines(context.request)));
      context.abandon_connection = true;
      return;
    }
    std::string headers = verbose_ ? HeaderLines(context.request) + "\n" : std::string();
    base::PrintStderr(fmt::format("[Recovery] {} panic recovered:\n{}{}\n{}\n", Now(), headers,
                                  failure, StackTrace()));
    // Replaces the whole response, so whatever the handler had filled in before it threw is not
    // sent.
    context.response = Response{.status = 500, .headers = {}, .body = {}};
  };
  // The report itself needs memory: when even that runs out, the answer is a bare 500.
  auto recover_or_500 = [&](const std::string_view failure, bool broken) {
    // The text arrives as a view and is copied inside the try, so running out of memory in that
    // copy is caught here as well.
    try {
      recover(std::string(failure), broken);
    } catch (...) {
      if (!broken) context.response = Response{.status = 500, .headers = {}, .body = {}};
      context.abandon_connection = broken;
    }
  };
  // system_error derives from std::exception and has to be caught first; otherwise a broken
  // connection would be reported as a crash and answered with 500.
  try {
    route.handler(context);
  } catch (const std::system_error& failure) {
    recover_or_500(failure.what(), IsBrokenConnection(failure));
  } catch (const std::exception& failure) {
    recover_or_500(failure.what(), false);
  } catch (...) {
    recover_or_500("unknown exception", false);
  }
}

std::expected<Response, Error> HttpRouter::Serve(const Request& request) const {
  auto started = std::chrono::steady_clock::now();
  RouteContext context{.request = request, .params = {}, .response = {}, .errors = {}};
  if (const Route* route = Match(request.method, request.path, &context.params)) {
    Run(*route, context);
  } else {
    // One trailing slash too many or too few: redirect to the route's own path.
    std::string_view raw_path =
        std::string_view(request.target).substr(0, request.target.find('?'));
    std::string other;
    // The size test keeps "/" from being cut down to an empty path.
    if (request.path.size() > 1 && request.path.ends_with('/')) {
      other = request.path.substr(0, request.path.size() - 1);
    } else {
      other = request.path + "/";
    }
    // The parsed path decides whether the other spelling exists, but Location is built from the
    // target as the client sent it. With a route "/a", the target "/a/?x=1" is redirected to
    // "/a?x=1".
    if (Match(request.method, other, nullptr) != nullptr) {
      std::string location = raw_path.ends_with('/')
                                 ? std::string(raw_path.substr(0, raw_path.size() - 1))
                                 : std::string(raw_path) + "/";
      if (request.has_query) location += "?" + request.query;
      bool get = request.method == "GET";
      // 307 makes the client repeat the same method and body, while after a 301 many clients
      // switch to GET.
      context.response.status = get ? 301 : 307;
      context.response.SetHeader("Location", location);
      if (get) {
        context.response.SetHeader("Content-Type", "text/html; charset=utf-8");
        context.response.body = fmt::format("<a href=\"{}\">Moved Permanently</a>.\n\n", location);
      }
    } else {
      context.response.status = 404;
      context.response.SetHeader("Content-Type", "text/plain");
      context.response.body = "404 page not found";
    }
  }
  // Logged before the abandon check, so a request whose connection broke still gets its line.
  Log(request, context.response.status, started, std::move(context.errors));
  if (context.abandon_connection) {
    return std::unexpected(Error::New("the client's connection broke during the answer"));
  }
  return std::move(context.response);
}

bool HttpRouter::RunsOffLoop(const Request& request) const {
  const Route* route = Match(request.method, request.path, nullptr);
  return route != nullptr && route->runs == RouteRuns::kOffLoop;
}

Response HttpRouter::Refuse(const Request& request, int status, std::string text) const {
  // The start time is taken here, so the line shows a latency close to zero.
  Log(request, status, std::chrono::steady_clock::now(), {});
  Response response{.status = status, .headers = {}, .body = std::move(text)};
  response.SetHeader("Content-Type", std::string(kTextPlain));
  return response;
}

void HttpRouter::Log(const Request& request, int status,
                     std::chrono::steady_clock::time_point started,
                     std::vector<std::string> errors) const {
  // Latency comes from the steady clock, which adjustments of the system time do not disturb; the
  // time shown is the wall clock when the answer was ready.
  WriteRequestLog({.time = std::chrono::system_clock::now(),
                   .status = status,
                   .latency = std::chrono::steady_clock::now() - started,
                   .client_address = ClientAddress(request),
                   .method = request.method,
                   .path = request.path,
                   .query = request.query,
                   .has_query = request.has_query,
                   .errors = std::move(errors),
                   .colour = StdoutIsTerminal()});
}

}  // namespace app::web::http
