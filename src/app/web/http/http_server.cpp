// clang-format off
#include <utility>  // before Boost: Asio needs std::exchange under C++20 and later
// clang-format on

#include "app/web/http/http_server.h"

#include <fmt/format.h>

#include <boost/asio.hpp>
#include <charconv>
#include <exception>
#include <thread>

#include "app/base/escaped.h"
#include "app/base/logger.h"
#include "app/base/mutex.h"
#include "app/base/work_pool.h"
#include "app/web/http/io_loops.h"
#include "app/web/http/limits.h"
#include "app/web/http/listener.h"
#include "app/web/http/session.h"

namespace app::web::http {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

// Runs the loop until it stops; an exception that escapes a handler (a bug, or memory running
// out) is logged and the loop goes on: the connection it came from is dropped with its handler.
void RunLoop(net::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
      base::LogEscaped("http", "", std::current_exception());
    }
  }
}

}  // namespace

// Declared so that the pools end (waiting for their work) before the loops their work posts to.
struct HttpServer::State {
  State(const HttpRouter& router, const rpc::Server& rpc, ServerLimits server_limits)
      : limits(server_limits),
        loops(IoThreadCount()),
        calls("rpc calls", limits.call_threads, limits.call_queue),
        files("file work", limits.file_threads, limits.file_queue),
        parts{limits, router, rpc, calls, files} {}

  const ServerLimits limits;
  IoLoops loops;
  base::WorkPool calls;
  base::WorkPool files;
  SessionParts parts;
  base::Mutex mutex;
  std::shared_ptr<Listener> listener GUARDED_BY(mutex);  // set while serving
  bool stopped GUARDED_BY(mutex) = false;
};

HttpServer::HttpServer(const HttpRouter& router, const rpc::Server& rpc, ServerLimits limits)
    : state_(std::make_unique<State>(router, rpc, limits)) {}

HttpServer::~HttpServer() = default;

void HttpServer::Stop(std::chrono::milliseconds grace) {
  std::shared_ptr<Listener> listener;
  {
    base::MutexLock lock(state_->mutex);
    state_->stopped = true;
    listener = state_->listener;
  }
  if (listener) net::post(listener->executor(), [listener] { listener->Stop(); });
  // The calls' statuses leave within the grace; then the loops end and Serve returns.
  std::this_thread::sleep_for(grace);
  state_->loops.Stop();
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

  tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  IoLoops& loops = state_->loops;
  tcp::acceptor acceptor(net::make_strand(loops.at(0)));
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

  auto listener = std::make_shared<Listener>(loops, std::move(acceptor), std::string(addr),
                                             state_->parts, SessionBudget());
  {
    base::MutexLock lock(state_->mutex);
    if (state_->stopped) return "";
    state_->listener = listener;
  }
  // Each loop runs until Stop (or a failed listener) ends it, with or without connections.
  std::vector<net::executor_work_guard<net::io_context::executor_type>> keep_running;
  for (std::size_t i = 0; i < loops.size(); ++i) {
    keep_running.push_back(net::make_work_guard(loops.at(i)));
  }
  // This thread runs the first loop; one more thread for each of the others.
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < loops.size(); ++i) {
    try {
      threads.emplace_back([&loop = loops.at(i)] { RunLoop(loop); });
    } catch (const std::system_error& failure) {
      base::log::Warn(
          fmt::format("http: serving with fewer io threads: {}", failure.code().message()));
      break;
    }
  }
  loops.Use(threads.size() + 1);
  // What tests and benchmarks derive their thread bounds from.
  base::log::Debug("http: serving", {{"io_threads", threads.size() + 1},
                                     {"call_threads", state_->limits.call_threads},
                                     {"file_threads", state_->limits.file_threads}});
  listener->Accept();
  RunLoop(loops.at(0));
  // A failed listener or Stop ends the loops.
  loops.Stop();
  for (auto& thread : threads) thread.join();
  return listener->failure();
}

}  // namespace app::web::http
