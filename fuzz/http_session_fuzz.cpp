// Fuzz target for the whole HTTP front door: each input is everything one client sends on one
// connection (any number of requests, pipelined, cut anywhere), written to a real server on the
// loopback address, which routes plain requests, decodes gRPC-Web bodies and runs handlers: a
// plain route, a file route with ranges, a route that reads its body, and the test methods of
// support/test_methods.h (unary, streaming, open, long, throwing and dropped calls).
// An input whose first byte has its top bit set is a client that leaves part-way: the next two
// bytes say after how many bytes of the answer (in 64-byte units) it goes, the low bit of the
// first whether by a reset or a plain close; the rest is what it sends. The served file is larger
// than the socket buffers, so it leaves in the middle of a file body.
// Invariants (a violation traps):
// - once the client has sent its bytes and closed its side, the server closes the connection
//   within a bounded time (no request stalls it);
// - after every input the server still answers `/info` promptly (nothing a client sends ends or
//   wedges it); sanitizers catch memory and undefined-behaviour faults on the way.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "app/web/http/http_server.h"
#include "app/web/http/serve_file.h"
#include "rpc.pb.h"
#include "support/raw_http.h"
#include "support/test_methods.h"

namespace {

using namespace std::chrono_literals;
using app::web::http::HttpRouter;
using app::web::http::HttpServer;
using app::web::http::RouteContext;
using app::web::http::RouteRuns;
using app::web::http::ServerLimits;
namespace rpc = app::web::rpc;
using test_support::FreeLoopbackPort;
using test_support::RawConnection;

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

// Larger than what loopback socket buffers hold, so a departing client leaves mid-body.
constexpr std::size_t kFileBytes = 8 << 20;

// How a client leaves before the end of the answers, read from an input's first three bytes.
struct Departure {
  std::size_t after_bytes;
  bool reset;
};

// One server for the whole run, with short times so that a request left half-sent ends quickly.
class FrontDoor {
 public:
  FrontDoor() : router_(false), port_(FreeLoopbackPort()) {
    // The request log would drown libFuzzer's own lines.
    Check(std::freopen("/dev/null", "w", stdout) != nullptr);
    file_ = std::filesystem::temp_directory_path() /
            ("http_session_fuzz_" + std::to_string(::getpid()) + ".bin");
    std::ofstream(file_, std::ios::binary) << std::string(kFileBytes, 'x');
    // As the service does: a write to a connection whose client left fails instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);

    router_.Handle("GET", "/info", "info",
                   [](RouteContext& context) { context.response.body = R"({"ack":true})"; });
    router_.Handle("POST", "/echo", "echo",
                   [](RouteContext& context) { context.response.body = context.request.body; });
    router_.Handle(
        "GET", "/file/:name", "file",
        [this](RouteContext& context) { app::web::http::ServeFile(context, file_.string()); },
        RouteRuns::kOffLoop);
    router_.Handle("GET", "/crash", "crash",
                   [](RouteContext&) { throw std::runtime_error("a bug in a route"); });

    test_support::AddTestMethods(rpc_);

    ServerLimits limits;
    limits.header_timeout = 500ms;
    limits.body_stall_timeout = 500ms;
    limits.idle_timeout = 500ms;
    limits.write_stall_timeout = 500ms;
    server_ = std::make_unique<HttpServer>(router_, rpc_, limits);
    thread_ = std::thread([this] { server_->Serve("127.0.0.1:" + std::to_string(port_)); });
  }

  int port() const { return port_; }

 private:
  std::filesystem::path file_;
  HttpRouter router_;
  rpc::Server rpc_;
  int port_;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;  // serves until the process ends
};

FrontDoor& Door() {
  static FrontDoor* door = new FrontDoor();  // never destroyed: its threads run to the end
  return *door;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FrontDoor& door = Door();
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::optional<Departure> departure;
  if (bytes.size() >= 3 && (data[0] & 0x80) != 0) {
    departure = Departure{.after_bytes = (std::size_t{data[1]} << 8 | data[2]) * 64,
                          .reset = (data[0] & 1) != 0};
    bytes.remove_prefix(3);
  }
  {
    RawConnection client(door.port());
    Check(client.ok());
    // The server may close early (a refused request); what it did not read is of no interest.
    client.Send(bytes);
    if (departure) {
      client.ReadAtLeast(departure->after_bytes, 2s);
      departure->reset ? client.Abort() : client.Close();
    } else {
      client.ShutdownWrite();
      Check(client.ReadUntilClosed(10s));
    }
  }
  RawConnection probe(door.port());
  Check(probe.ok());
  probe.Send("GET /info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  Check(probe.ReadUntil(R"({"ack":true})", 5s));
  return 0;
}
