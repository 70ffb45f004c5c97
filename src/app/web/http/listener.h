// The listener of the HTTP server: accepts connections on the loopback address and starts a
// session for each, on the io loops in turn; keeps track of the open sessions so that a stop can
// end them, and, near the descriptor limit (or when accept runs out of descriptors), closes the
// connections that have waited longest for a request.
// Thread-safety: the accept chain runs on the listener's strand; Stop is posted there; the session
// registry has a lock of its own (a leaf).
#pragma once

// clang-format off
#include <utility>  // before Boost: Asio needs std::exchange under C++20 and later
// clang-format on

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/base/mutex.h"
#include "app/web/http/io_loops.h"
#include "app/web/http/session.h"

namespace app::web::http {

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // `max_sessions`: how many connections may be open before the oldest idle ones are closed.
  // Each connection goes to the next of `loops`; a failure to accept for good stops them all.
  Listener(IoLoops& loops, boost::asio::ip::tcp::acceptor acceptor, std::string addr,
           const SessionParts& parts, std::size_t max_sessions);

  void Accept();
  // Why accepting failed for good; "" while it has not.
  const std::string& failure() const { return failure_; }
  // The strand every step of the listener runs on.
  boost::asio::ip::tcp::acceptor::executor_type executor() { return acceptor_.get_executor(); }
  // On the listener's strand: no more connections; every open one is shut down.
  void Stop();

 private:
  void OnAccept(boost::system::error_code ec, boost::asio::ip::tcp::socket socket);
  // Closes up to `count` sessions that wait for a request, the longest waiting first; returns how
  // many it asked to close.
  std::size_t CloseOldestIdle(std::size_t count);

  IoLoops& loops_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;
  std::string addr_;
  const SessionParts& parts_;
  const std::size_t max_sessions_;
  std::chrono::milliseconds delay_{0};
  std::string failure_;
  std::atomic<bool> stopped_{false};
  base::Mutex sessions_mutex_;
  std::vector<std::weak_ptr<Session>> sessions_ GUARDED_BY(sessions_mutex_);
};

// Connections the service may hold open: the soft descriptor limit less a reserve for files,
// pipes and encoders.
std::size_t SessionBudget();

}  // namespace app::web::http
