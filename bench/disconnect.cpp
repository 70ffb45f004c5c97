// How soon a waiting call notices that its client left. An HttpServer runs in this process on a free
// loopback port with one server-streaming method that blocks in CallContext::Wait() and stamps the
// moment it wakes; a client starts the call, waits until it runs, closes the socket (stamping the
// close) and the gap is recorded. Both ways a client can leave are measured: an orderly close
// (FIN) and an abortive one (RST, SO_LINGER 0).
//
//   bench_disconnect [--runs N]
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/web/http/http_server.h"
#include "app/web/http/router.h"
#include "app/web/rpc/server.h"
#include "loopback.h"
#include "rpc.pb.h"
#include "stats.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kStepTimeout = 5s;
constexpr double kGoalMicros = 5'000;

// What the waiting method reports to the client thread.
class Probe {
 public:
  // From the call's thread.
  void CallStarted() {
    {
      std::lock_guard lock(mutex_);
      ++started_;
    }
    changed_.notify_all();
  }
  void CallCancelled(Clock::time_point when) {
    {
      std::lock_guard lock(mutex_);
      ++cancelled_;
      cancelled_at_ = when;
    }
    changed_.notify_all();
  }

  // From the client thread: wait until `count` calls have started.
  bool WaitStarted(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kStepTimeout, [&] { return started_ >= count; });
  }
  // Waits until `count` calls were cancelled; the time the last one woke.
  std::expected<Clock::time_point, std::string> WaitCancelled(int count) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, kStepTimeout, [&] { return cancelled_ >= count; })) {
      return std::unexpected("the call did not notice the disconnect within 5 s");
    }
    return cancelled_at_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int started_ = 0;                 // guarded by mutex_
  int cancelled_ = 0;               // guarded by mutex_
  Clock::time_point cancelled_at_;  // guarded by mutex_
};

enum class CloseKind { kOrderly, kAbortive };

// One call: connect, start /Bench/Hold, wait for it to run, close; the close-to-wake gap.
std::expected<std::chrono::nanoseconds, std::string> OneRun(std::uint16_t port, Probe& probe,
                                                            int run, CloseKind kind) {
  auto connection = bench::ConnectLoopback(port);
  if (!connection) return std::unexpected(connection.error());
  // The body is one empty message: flag byte 0 and a zero length.
  static const std::string kRequest =
      "POST /Bench/Hold HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Grpc-Web: 1\r\n"
      "Content-Type: application/grpc-web+proto\r\nContent-Length: 5\r\n\r\n" +
      std::string(5, '\0');
  if (auto sent = bench::WriteAll(connection->get(), kRequest); !sent) {
    return std::unexpected(sent.error());
  }
  if (!probe.WaitStarted(run)) return std::unexpected("the call did not start within 5 s");
  // Take the response head off the socket so the orderly close really sends FIN, not RST.
  auto head = bench::ReadHttpResponse(connection->get(), Clock::now() + kStepTimeout, true);
  if (!head) return std::unexpected(head.error());
  if (kind == CloseKind::kAbortive) {
    linger abort_on_close{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(connection->get(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  }
  Clock::time_point closed = Clock::now();
  connection->Reset();
  auto woke = probe.WaitCancelled(run);
  if (!woke) return std::unexpected(woke.error());
  return *woke - closed;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 200;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: bench_disconnect [--runs N]\n");
      return 2;
    }
  }
  if (runs <= 0) runs = 200;

  // The server lives until the process ends (Serve does not return while it serves).
  static Probe probe;
  static app::web::rpc::Server rpc_server;
  rpc_server.AddServerStream<EmptyRequest, Tick>(
      "Bench", "Hold", [](const EmptyRequest&, app::web::rpc::ServerWriter<Tick>& stream) {
        probe.CallStarted();
        stream.Context().Wait();
        probe.CallCancelled(Clock::now());
        return app::web::rpc::Status{};
      });
  static const app::web::http::HttpRouter router(false);

  auto port = bench::FreeLoopbackPort();
  if (!port) {
    std::fprintf(stderr, "%s\n", port.error().c_str());
    return 1;
  }
  static app::web::http::HttpServer server(router, rpc_server);
  std::thread([address = "127.0.0.1:" + std::to_string(*port)] {
    std::string failure = server.Serve(address);
    std::fprintf(stderr, "server stopped: %s\n", failure.c_str());
    std::_Exit(1);
  }).detach();
  auto ready_deadline = Clock::now() + kStepTimeout;
  while (!bench::ConnectLoopback(*port)) {
    if (Clock::now() > ready_deadline) {
      std::fprintf(stderr, "the in-process server did not listen within 5 s\n");
      std::_Exit(1);
    }
    std::this_thread::sleep_for(1ms);
  }

  struct Row {
    const char* name;
    CloseKind kind;
  };
  const Row rows[] = {{"close (FIN)", CloseKind::kOrderly}, {"reset (RST)", CloseKind::kAbortive}};
  std::printf("client close -> CallContext::Wait() returns (%d runs each)\n", runs);
  std::printf("%-12s %-6s %-10s %-10s %-10s %-10s %s\n", "client", "runs", "min", "median", "p99",
              "max", "goal p99 <= 5 ms");
  int calls = 0;
  for (const Row& row : rows) {
    std::vector<std::chrono::nanoseconds> samples;
    for (int i = 0; i < runs; ++i) {
      auto gap = OneRun(*port, probe, ++calls, row.kind);
      if (!gap) {
        std::fprintf(stderr, "%s run %d failed: %s\n", row.name, i + 1, gap.error().c_str());
        std::fflush(nullptr);
        std::_Exit(1);
      }
      samples.push_back(*gap);
    }
    bench::Summary summary = bench::Summarize(std::move(samples));
    bool met = summary.p99_us <= kGoalMicros;
    std::printf("%-12s %-6zu %-10s %-10s %-10s %-10s %s\n", row.name, summary.count,
                bench::FormatMicros(summary.min_us).c_str(),
                bench::FormatMicros(summary.median_us).c_str(),
                bench::FormatMicros(summary.p99_us).c_str(),
                bench::FormatMicros(summary.max_us).c_str(), met ? "met" : "MISSED");
  }
  std::fflush(nullptr);
  // Detached server and call threads are still running: leave without static destructors.
  std::_Exit(0);
}
