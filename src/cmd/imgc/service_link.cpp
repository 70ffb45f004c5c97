/*
 * Gives the other steps one way to reach the service, whether imgc starts it as a child process or
 * finds it at a given port. Open sets up one of the two, and process_ is set only for a child,
 * which decides how the link checks for life and whether stopping does anything. Calls, Streams
 * and Closing hand out the port with different waiting rules. Once the service is found dead,
 * dead_ keeps the reason, and Explain puts it in place of the vaguer errors that follow from it.
 */
#include "cmd/imgc/service_link.h"

#include <fmt/format.h>

#include <utility>

#include "app/base/fs.h"
#include "app/base/os/program_path.h"
#include "app/base/path.h"
#include "app/client/errors.h"
#include "app/client/http_client.h"
#include "app/client/stop_signals.h"

namespace cmd::imgc {
namespace {

namespace client = app::client;
using std::chrono::milliseconds;

// How long a started service may take to become ready.
constexpr milliseconds kReadyLimit{20000};
constexpr milliseconds kCallIdleLimit{120000};
// A service imgc did not start is asked for GET /info this often while a wait is silent.
constexpr milliseconds kProbeEvery{2000};
// Longer than kProbeEvery, which is counted from the end of the last probe, so slow probes do not
// pile up.
constexpr milliseconds kProbeLimit{3000};

// The folder of the running executable, for the service and the encoders that lie beside it.
std::expected<std::string, Error> OwnFolder(const std::string& argv0) {
  auto path = app::base::os::ProgramPath(argv0);
  if (!path) {
    return std::unexpected(
        Error::New(fmt::format("cannot find imgc's own folder ({}): give --core and --bin-dir",
                               app::base::fs::ErrnoReason(path.error()))));
  }
  return app::base::path::Dir(*path);
}

}  // namespace

// The returned link holds a service that has answered or been started; each failure returns an
// error and no link. A stop request keeps its own error value, so that callers can recognise it.
std::expected<std::unique_ptr<ServiceLink>, Error> ServiceLink::Open(const Options& options,
                                                                     const std::string& cache_dir) {
  auto link = std::make_unique<ServiceLink>();
  if (options.connect_port) {
    link->port_ = *options.connect_port;
    // Probed at once so that a wrong port is reported here, with its number, and not by the first
    // real call.
    auto answer = client::HttpGet(link->port_, "/info", kProbeLimit, client::StopFd());
    if (!answer) {
      if (answer.error() == client::errorInterrupted) return std::unexpected(answer.error());
      return std::unexpected(Error::New(
          fmt::format("no service on 127.0.0.1:{}: {}", link->port_, answer.error().Text())));
    }
    if (answer->status != 200) {
      return std::unexpected(Error::New(fmt::format("127.0.0.1:{} answered GET /info with HTTP {}",
                                                    link->port_, answer->status)));
    }
    link->last_probe_ = client::Clock::now();
    return link;
  }
  std::string own;
  // The own folder is looked up only when a default is needed. With both flags given, the run
  // works even where the program's path cannot be found.
  if (options.core_path.empty() || options.bin_dir.empty()) {
    auto folder = OwnFolder(options.program);
    if (!folder) return std::unexpected(folder.error());
    own = std::move(*folder);
  }
  client::ServiceCommand command{
      .core_path =
          options.core_path.empty() ? app::base::path::Join({own, "core"}) : options.core_path,
      .bin_dir =
          options.bin_dir.empty() ? app::base::path::Join({own, "encoders"}) : options.bin_dir,
      .cache_dir = cache_dir};
  auto process = client::ServiceProcess::Start(command, kReadyLimit, client::StopFd());
  if (!process) return std::unexpected(process.error());
  link->process_ = std::move(*process);
  link->port_ = link->process_->Port();
  return link;
}

// The callback holds a bare pointer to this link, so no endpoint, and no stream opened with one,
// may be used after the link is gone.
client::Endpoint ServiceLink::Calls() {
  return {.port = port_,
          .policy = {.stop_fd = client::StopFd(),
                     .idle_limit = kCallIdleLimit,
                     .check_alive = [this] { return CheckAlive(); }}};
}

// A limit of 0 means that silence is no reason to give up; a stop request or a dead service still
// ends the wait.
client::Endpoint ServiceLink::Streams() {
  client::Endpoint endpoint = Calls();
  endpoint.policy.idle_limit = milliseconds(0);
  return endpoint;
}

// For use after a stop request: the stop pipe stays readable then and would end an ordinary call
// at once. Without a check for life, the limit is what bounds the wait.
client::Endpoint ServiceLink::Closing(milliseconds limit) {
  return {.port = port_, .policy = {.stop_fd = -1, .idle_limit = limit, .check_alive = {}}};
}

// Returns no error while the service seems alive. The first sign of death is stored and returned
// from then on, so later callers get the same reason and no new probe.
Error ServiceLink::CheckAlive() {
  if (dead_) return dead_;
  if (process_) {
    if (Error ended = process_->CheckAlive()) {
      std::string tail = process_->OutputTail(600);
      dead_ = Error::New(fmt::format("the service stopped unexpectedly ({}){}{}", ended.Text(),
                                     tail.empty() ? "" : "; its last output:\n", tail));
    }
    return dead_;
  }
  // Keeps frequent checks cheap: within 2 seconds of the last probe the service is taken to be
  // alive.
  if (client::Clock::now() - last_probe_ < kProbeEvery) return {};
  // Probes without the stop pipe, so a stop request cannot be mistaken for a dead service.
  auto answer = client::HttpGet(port_, "/info", kProbeLimit, -1);
  last_probe_ = client::Clock::now();
  if (!answer || answer->status != 200) {
    dead_ = Error::New(fmt::format(
        "the service on 127.0.0.1:{} stopped answering ({})", port_,
        answer ? fmt::format("HTTP {}", answer->status) : std::string(answer.error().Text())));
  }
  return dead_;
}

Error ServiceLink::Explain(const Error& error) {
  if (error == client::errorInterrupted) return error;
  // Checks up to 10 times, 20 ms apart, so an error is held back by about 200 ms at most when the
  // process is in fact still running.
  if (process_ && !dead_) {
    // A connection the service dropped as it died may be noticed a moment before its exit.
    for (int i = 0; i < 10 && !process_->CheckAlive(); ++i) client::Pause(milliseconds(20), -1);
  }
  if (!process_) last_probe_ = {};  // ask the service at --connect now
  // The death of the service is the better explanation. If it is alive, the caller's error is
  // returned as it came.
  if (Error dead = CheckAlive()) return dead;
  return error;
}

// Only asks, so that the caller can go on reading events before Stop. For a service that imgc did
// not start, both do nothing and it keeps running.
void ServiceLink::RequestStop() {
  if (process_) process_->RequestStop();
}

void ServiceLink::Stop() {
  if (process_) process_->Stop();
}

}  // namespace cmd::imgc
