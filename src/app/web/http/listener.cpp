/*
 * Runs a chain of accepts in which each completion starts the next one, at once after a success or
 * through a timer when resources ran short. Sessions are recorded as weak pointers, so the
 * registry never keeps one alive and dead entries are swept at each new connection. An error that
 * waiting can't cure is stored as text and ends the io loops.
 */
#include "app/web/http/listener.h"

#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>

#include "app/base/escaped.h"
#include "app/base/logger.h"
#include "app/web/http/limits.h"

namespace app::web::http {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

std::size_t SessionBudget() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::size_t{1} << 20;
  }
  const auto soft = static_cast<std::size_t>(limit.rlim_cur);
  // A small limit is halved rather than reduced by the whole reserve: with a reserve of 128, a
  // limit of 1024 leaves 896 connections, and 200 leaves 100.
  return soft > 2 * kReservedDescriptors ? soft - kReservedDescriptors : soft / 2;
}

Listener::Listener(IoLoops& loops, tcp::acceptor acceptor, std::string addr,
                   const SessionParts& parts, std::size_t max_sessions)
    : loops_(loops),
      acceptor_(std::move(acceptor)),
      retry_(acceptor_.get_executor()),
      addr_(std::move(addr)),
      parts_(parts),
      max_sessions_(std::max<std::size_t>(max_sessions, 1)) {}

void Listener::Accept() {
  if (stopped_) return;
  // The new socket gets a strand of its own on the next loop, while the handler runs on the
  // acceptor's executor. The captured pointer keeps the listener alive until then.
  acceptor_.async_accept(net::make_strand(loops_.Next()),
                         [self = shared_from_this()](error_code ec, tcp::socket socket) {
                           self->OnAccept(ec, std::move(socket));
                         });
}

void Listener::Stop() {
  // Set before the close, because closing completes the pending accept with an error: OnAccept
  // must then return instead of recording a failure. The cancelled retry timer also runs its
  // handler, and Accept returns on the same flag.
  stopped_ = true;
  error_code ec;
  acceptor_.close(ec);
  retry_.cancel();
  base::MutexLock lock(sessions_mutex_);
  for (const auto& weak : sessions_) {
    if (auto session = weak.lock()) session->Shutdown();
  }
  sessions_.clear();
}

std::size_t Listener::CloseOldestIdle(std::size_t count) {
  // Strong pointers are gathered under the lock and used after it is released, so CloseIfIdle is
  // called without the registry lock held.
  std::vector<std::pair<std::int64_t, std::shared_ptr<Session>>> idle;
  {
    base::MutexLock lock(sessions_mutex_);
    for (const auto& weak : sessions_) {
      auto session = weak.lock();
      if (!session) continue;
      // A time of 0 marks a session that is not waiting for a request.
      if (std::int64_t since = session->IdleSince(); since != 0) {
        idle.emplace_back(since, std::move(session));
      }
    }
  }
  count = std::min(count, idle.size());
  // Only the first `count` entries need to be in order, the smallest time (the longest wait)
  // first.
  std::partial_sort(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(count), idle.end(),
                    [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < count; ++i) idle[i].second->CloseIfIdle();
  return count;
}

void Listener::OnAccept(error_code ec, tcp::socket socket) {
  if (stopped_) return;
  if (!ec) {
    delay_ = std::chrono::milliseconds(0);
    try {
      auto session = MakeSession(std::move(socket), parts_);
      std::size_t open;
      {
        base::MutexLock lock(sessions_mutex_);
        // Without this sweep the list would grow with every connection, and `open` would count
        // closed ones against the budget.
        std::erase_if(sessions_, [](const auto& weak) { return weak.expired(); });
        sessions_.push_back(session);
        open = sessions_.size();
      }
      session->Start();
      // Past the budget: make room before the process runs out of descriptors.
      if (open > max_sessions_) CloseOldestIdle(open - max_sessions_);
    } catch (...) {
      // No memory for this connection: it is dropped (its socket closes with it), and the
      // listener goes on accepting after a pause, as when descriptors run out.
      base::LogEscaped("accept", "", std::current_exception());
      ec = net::error::no_memory;
    }
    if (!ec) return Accept();
  }
  if (ec == net::error::no_descriptors) {
    // Out of descriptors now: free some from connections that only wait, then try again soon.
    std::size_t asked = CloseOldestIdle(16);
    base::log::Warn(fmt::format("accept: {}; closed {} idle connections", ec.message(), asked));
  }
  // Running out of descriptors or memory passes: wait a little and accept again.
  if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
      ec == net::error::no_memory || ec == net::error::connection_aborted ||
      ec == net::error::interrupted) {
    // The pause doubles from 1 ms (0, 1, 2, 4 and so on, with 512 going to 1000 rather than 1024),
    // and a successful accept sets it back to 0.
    delay_ = std::min(std::max(delay_ * 2, std::chrono::milliseconds(1)),
                      std::chrono::milliseconds(1000));
    retry_.expires_after(delay_);
    retry_.async_wait([self = shared_from_this()](error_code) { self->Accept(); });
    return;
  }
  // The text is stored before the loops stop, so it is there for whoever waits for them to end.
  failure_ = fmt::format("accept tcp {}: accept: {}", addr_, ec.message());
  loops_.Stop();
}

}  // namespace app::web::http
