// clang-format off
#include <utility>  // before Boost: Asio needs std::exchange under C++20 and later
// clang-format on

#include "app/web/http/http_server.h"

#include <fmt/format.h>

#include <boost/asio.hpp>
#include <charconv>
#include <exception>
#include <mutex>
#include <thread>

#include "app/base/escaped.h"
#include "app/base/logger.h"
#include "app/base/work_pool.h"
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

// Declared so that the pools end (waiting for their work) before the loop their work posts to.
struct HttpServer::State {
  State(const HttpRouter& router, const rpc::Server& rpc, ServerLimits server_limits)
      : limits(server_limits),
        calls("rpc calls", limits.call_threads, limits.call_queue),
        files("file work", limits.file_threads, limits.file_queue),
        parts{limits, router, rpc, calls, files} {}

  const ServerLimits limits;
  net::io_context io;
  base::WorkPool calls;
  base::WorkPool files;
  SessionParts parts;
  std::mutex mutex;
  std::shared_ptr<Listener> listener;  // guarded by mutex; set while serving
  bool stopped = false;                // guarded by mutex
};

HttpServer::HttpServer(const HttpRouter& router, const rpc::Server& rpc, ServerLimits limits)
    : state_(std::make_unique<State>(router, rpc, limits)) {}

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

  auto listener = std::make_shared<Listener>(io, std::move(acceptor), std::string(addr),
                                             state_->parts, SessionBudget());
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) return "";
    state_->listener = listener;
  }
  listener->Accept();
  unsigned extra_threads = std::max(2u, std::thread::hardware_concurrency()) - 1;
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < extra_threads; ++i) {
    try {
      threads.emplace_back([&io] { RunLoop(io); });
    } catch (const std::system_error& failure) {
      base::log::Warn(
          fmt::format("http: serving with fewer io threads: {}", failure.code().message()));
      break;
    }
  }
  // What tests and benchmarks derive their thread bounds from.
  base::log::Debug("http: serving", {{"io_threads", threads.size() + 1},
                                     {"call_threads", state_->limits.call_threads},
                                     {"file_threads", state_->limits.file_threads}});
  RunLoop(io);
  // A failed listener or Stop ends the loop.
  for (auto& thread : threads) thread.join();
  return listener->failure();
}

}  // namespace app::web::http
