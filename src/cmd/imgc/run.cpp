/*
 * Carries a run from parsed options to the exit status. Run resolves the paths, opens the service
 * link, subscribes to progress events and includes the images, then compresses them either through
 * the managed queue or one by one with --sync. The vector of results is the shared state: each
 * step fills in more of it, and the report and exit status are read from it. Errors are collected
 * in failure instead of returned, so that once the link is open each run reaches the report and
 * the final Stop. The history modes branch off at the start.
 */
#include "cmd/imgc/run.h"

#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "app/base/console.h"
#include "app/base/fs.h"
#include "app/base/path.h"
#include "app/client/errors.h"
#include "app/client/report.h"
#include "app/client/stop_signals.h"
#include "cmd/imgc/steps.h"
#include "rpc.pb.h"

namespace cmd::imgc {
namespace {

namespace client = app::client;
namespace fs = app::base::fs;
namespace path = app::base::path;
using app::base::PrintStderr;
using app::base::PrintStdout;

// The service takes its one progress subscriber in a call of its own and says nothing when it
// has; Compress is sent at least this long after the subscription, so the first events are not
// sent before it is in place.
constexpr std::chrono::milliseconds kSubscribeHeadStart{300};
// The idle limit for the cleanup calls below, which must work even after a stop request and so
// cannot be cut short by another one.
constexpr std::chrono::milliseconds kClosingLimit{10000};

// What the steps work with. The user's own options stay untouched beside it, because messages and
// the restore hint repeat the paths as they were typed.
struct Prepared {
  Options options;  // paths and folders made absolute
  std::string cache_dir;
};

// Checks the paths and makes the folders the run needs; an error text for the user otherwise.
std::expected<Prepared, std::string> Prepare(const Options& options) {
  Prepared prepared{.options = options, .cache_dir = {}};
  prepared.options.paths.clear();
  for (const std::string& given : options.paths) {
    struct stat info {};
    // A single missing path ends the run before any folder is made or a service is started.
    if (::stat(given.c_str(), &info) != 0) {
      return std::unexpected(fmt::format("{}: {}", given, fs::ErrnoReason(errno)));
    }
    prepared.options.paths.push_back(path::Clean(fs::AbsolutePath(given)));
  }
  std::error_code ec;
  // An empty output_dir has to stay empty: it is what marks a run as in place.
  if (!options.output_dir.empty()) {
    prepared.options.output_dir = path::Clean(fs::AbsolutePath(options.output_dir));
    std::filesystem::create_directories(prepared.options.output_dir, ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", options.output_dir, ec.message()));
  }
  prepared.cache_dir = path::Clean(
      fs::AbsolutePath(options.cache_dir.empty() ? DefaultCacheDir() : options.cache_dir));
  std::filesystem::create_directories(prepared.cache_dir, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", prepared.cache_dir, ec.message()));
  return prepared;
}

// Relies on Waiting being the outcome of an image without a final event, so it must run before Run
// turns Waiting into Unfinished.
std::vector<std::uint64_t> UnfinishedIds(const std::vector<FileResult>& results) {
  std::vector<std::uint64_t> ids;
  for (const FileResult& result : results) {
    if (result.outcome == client::Outcome::Waiting) ids.push_back(result.id);
  }
  return ids;
}

// A service imgc did not start goes on after a stop request: the images it has not finished are
// taken off its queue (a Restore of an image not yet compressed only does that).
void Withdraw(ServiceLink& link, const std::vector<std::uint64_t>& ids) {
  // With no ids there is nothing to take back and no call is made. The answer is ignored, as the
  // run is ending either way.
  if (ids.empty()) return;
  IdsRequest request;
  for (std::uint64_t id : ids) request.add_ids(id);
  (void)client::Call<SuccessResponse>(link.Closing(kClosingLimit), "Restore", request);
}

// Drops the records a synchronous run made in a service that goes on running.
void Forget(ServiceLink& link, const std::vector<FileResult>& results) {
  IdsRequest request;
  for (const FileResult& result : results) request.add_ids(result.id);
  if (request.ids_size() == 0) return;
  (void)client::Call<SuccessResponse>(link.Closing(kClosingLimit), "Remove", request);
}

// A stop request outranks a failure, and a failure outranks the images. Unchanged counts as
// success, and an empty list without a failure gives 0, so a run that finds nothing new succeeds.
int ExitStatus(const std::vector<FileResult>& results, bool interrupted, const Error& failure) {
  if (interrupted) return kExitInterrupted;
  if (failure) return kExitFailed;
  for (const FileResult& result : results) {
    if (result.outcome != client::Outcome::Compressed &&
        result.outcome != client::Outcome::Unchanged) {
      return kExitFailed;
    }
  }
  return kExitOk;
}

}  // namespace

std::string DefaultCacheDir() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  std::string base;
  // The XDG rules allow only absolute paths here, so a relative one is ignored like an unset one:
  // with XDG_CACHE_HOME=cache and HOME=/home/me the result is
  // /home/me/.cache/image-compress-core/imgc.
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    // Without a usable HOME the cache goes under /tmp/.cache.
    base = path::Join({home != nullptr && home[0] != '\0' ? home : "/tmp", ".cache"});
  }
  return path::Join({base, "image-compress-core", "imgc"});
}

int Run(const Options& given) {
  if (given.mode != Mode::kCompress) return RunHistory(given);
  if (Error error = client::InstallStopSignals()) {
    PrintStderr(fmt::format("imgc: {}\n", error.Text()));
    return kExitFailed;
  }
  auto prepared = Prepare(given);
  if (!prepared) {
    PrintStderr(fmt::format("imgc: {}\n", prepared.error()));
    return kExitFailed;
  }
  const Options& options = prepared->options;
  const bool terminal_out = ::isatty(STDOUT_FILENO) == 1;
  const bool terminal_in = ::isatty(STDIN_FILENO) == 1;
  const std::string cwd = CurrentFolder();
  // Quiet with --json keeps progress text out of the output that a program will parse; without a
  // terminal, plain lines are used.
  client::Progress progress(options.json   ? client::ProgressMode::Quiet
                            : terminal_out ? client::ProgressMode::Terminal
                                           : client::ProgressMode::Lines,
                            cwd);

  auto link = ServiceLink::Open(options, prepared->cache_dir);
  if (!link) {
    if (link.error() == client::errorInterrupted) return kExitInterrupted;
    PrintStderr(fmt::format("imgc: {}\n", link.error().Text()));
    return kExitFailed;
  }
  ServiceLink& service = **link;

  std::vector<FileResult> results;
  Error failure;
  std::unique_ptr<client::ServerStream> events;
  // Taken before the stream is opened, so the time spent opening it and including the images
  // counts towards the head start.
  const auto subscribed = client::Clock::now();
  if (!options.sync) {
    auto stream = client::ServerStream::Open(service.Streams(), "CompressProgress",
                                             EmptyRequest().SerializeAsString());
    if (stream) {
      events = std::move(*stream);
    } else {
      failure = service.Explain(stream.error());
    }
  }
  // Skipped when the subscription failed: without events a managed run could not tell when its
  // images are done.
  if (!failure) {
    auto included = IncludeImages(service, options.paths, progress);
    if (included) {
      results = std::move(*included);
    } else {
      failure = included.error();
    }
  }
  for (FileResult& result : results) result.output = OutputPathOf(result.path, options);

  if (!failure && !results.empty()) {
    if (options.sync) {
      // mkdtemp replaces the X characters in this very string, so scratch names the real folder
      // afterwards. Lying under the cache folder with a unique name, it cannot clash with that of
      // another run.
      std::string scratch = path::Join({prepared->cache_dir, "imgc-sync-XXXXXX"});
      if (::mkdtemp(scratch.data()) == nullptr) {
        failure = fs::ErrnoError("mkdtemp", scratch, errno);
      } else {
        failure = CompressEach(service, options, scratch, results, progress);
        std::error_code ec;
        // Runs after a failure or a stop request too. An error here is dropped, since leftovers do
        // not change the results.
        std::filesystem::remove_all(scratch, ec);
      }
    } else {
      // Only the rest of the head start is waited for: if including took 120 ms, the pause is 180
      // ms, and after 300 ms there is none. A stop request ends the pause and becomes the failure.
      const auto since = client::Clock::now() - subscribed;
      if (since < kSubscribeHeadStart) {
        failure = client::Pause(
            std::chrono::duration_cast<std::chrono::milliseconds>(kSubscribeHeadStart - since),
            client::StopFd());
      }
      // events is set here: without --sync, a stream that did not open has already set failure.
      if (!failure) failure = CompressManaged(service, *events, options, results, progress);
    }
  }

  bool interrupted = failure == client::errorInterrupted;
  if (interrupted) {
    // A stop request is not an error to print. From here on the flag alone carries it to the
    // report and the exit status.
    failure = {};
    progress.Clear();
    if (service.Owned()) {
      // The service stops cleanly; what finished meanwhile still arrives on the stream.
      service.RequestStop();
      // Placed between RequestStop and Stop, because the final events can only arrive while the
      // service is still winding down. A --sync run has no stream to drain.
      if (events) DrainEvents(*events, options, results);
      service.Stop();
    } else {
      Withdraw(service, UnfinishedIds(results));
    }
  }
  events.reset();
  for (FileResult& result : results) {
    // Must come after the drain and after Withdraw, which both look for Waiting images.
    if (result.outcome == client::Outcome::Waiting) result.outcome = client::Outcome::Unfinished;
  }
  // A service that imgc started ends with this run, so only one reached by --connect needs its
  // records removed.
  if (options.sync && !service.Owned()) Forget(service, results);
  progress.Clear();

  if (options.json) {
    // Printed even after a failure or a stop request, so a reader of the JSON gets whatever
    // results exist; the error itself goes to stderr.
    PrintStdout(client::FormatJson(results, interrupted));
  } else if (results.empty()) {
    if (!failure && !interrupted) PrintStdout("No new images to compress.\n");
  } else {
    PrintStdout(client::FormatTable(results, cwd));
  }
  const bool in_place = options.output_dir.empty();
  // In place, the originals of what was compressed can be put back by any later run.
  const bool any_compressed =
      std::any_of(results.begin(), results.end(), [](const FileResult& result) {
        return result.outcome == client::Outcome::Compressed && !result.restored;
      });
  // The hint is left out for --sync, which makes no backup. It comes before the question below, so
  // it is on the screen even if the user answers nothing.
  if (!options.json && !options.sync && in_place && any_compressed) {
    PrintStdout(RestoreHint(given, prepared->cache_dir));
  }
  // The question is written to stdout and answered on stdin, so both must be terminals; otherwise
  // a script could hang on it.
  if (!interrupted && !failure && !options.json && !options.sync && in_place && terminal_in &&
      terminal_out) {
    Error error = OfferRestore(service, results);
    // Stopping at the question still gives exit status 130, although the compression itself was
    // complete.
    interrupted = error == client::errorInterrupted;
    if (!interrupted) failure = error;
  }
  if (failure) PrintStderr(fmt::format("imgc: {}\n", failure.Text()));
  if (interrupted) PrintStderr("imgc: stopped\n");
  // After a stop request an owned service has already had a Stop above, so Stop must tolerate a
  // second call.
  service.Stop();
  return ExitStatus(results, interrupted, failure);
}

std::string CurrentFolder() {
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  return ec ? std::string() : cwd;
}

}  // namespace cmd::imgc
