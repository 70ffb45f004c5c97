// imgc's history commands (--history, --restore, --forget) through the service, and the hint an
// in-place run prints about them.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "app/base/console.h"
#include "app/base/fs.h"
#include "app/base/path.h"
#include "app/client/errors.h"
#include "app/client/history_report.h"
#include "app/client/stop_signals.h"
#include "cmd/imgc/run.h"
#include "cmd/imgc/service_link.h"
#include "rpc.pb.h"

namespace cmd::imgc {
namespace {

namespace client = app::client;
namespace fs = app::base::fs;
namespace path = app::base::path;
using app::base::PrintStderr;
using app::base::PrintStdout;

// `text` as one shell word: as it is when it holds only harmless characters, else in single quotes.
std::string ShellWord(std::string_view text) {
  // An empty text does not count as plain: unquoted it would vanish from the command, so it comes
  // out as ''. The cast matters because isalnum is undefined for negative values, which a char can
  // hold for bytes outside ASCII.
  const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           std::string_view("/._-+,:=@%").find(c) != std::string_view::npos;
  });
  if (plain) return std::string(text);
  std::string quoted = "'";
  // Nothing can be escaped inside single quotes, so a quote in the text closes the word, adds an
  // escaped quote and opens the word again: it's becomes 'it'\''s'.
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The options that reach the same service (or one on the same cache folder) again.
std::string ServiceOptions(const Options& options, const std::string& cache_dir) {
  // The port wins over a cache folder. Without either flag nothing is added, because a later run
  // finds the default folder by itself. Whether --cache-dir was given is read from the options,
  // but the folder printed is the caller's resolved one.
  if (options.connect_port) return fmt::format(" --connect {}", *options.connect_port);
  if (options.cache_dir.empty()) return "";
  return " --cache-dir " + ShellWord(cache_dir);
}

// Prints the one line for stderr and picks the exit status. A stop request is told apart from real
// errors, so that it ends with 130 and not 1.
int Fail(const Error& error) {
  if (error == client::errorInterrupted) {
    PrintStderr("imgc: stopped\n");
    return kExitInterrupted;
  }
  PrintStderr(fmt::format("imgc: {}\n", error.Text()));
  return kExitFailed;
}

}  // namespace

// The paths are repeated as they stand in the options, so the caller passes the user's own and not
// the resolved ones: the path "my pics" gives imgc --restore 'my pics'. With --connect, cache_dir
// is only this run's idea of the folder, not the service's, so the text names no path then.
std::string RestoreHint(const Options& options, const std::string& cache_dir) {
  std::string words;
  for (const std::string& given : options.paths) words += " " + ShellWord(given);
  const std::string where = options.connect_port ? std::string("in the service's cache folder")
                                                 : "in " + path::Join({cache_dir, "originals"});
  return fmt::format(
      "The originals are kept {}. To put them back, now or later:\n  imgc{} --restore{}\n", where,
      ServiceOptions(options, cache_dir), words);
}

int RunHistory(const Options& given) {
  if (Error error = client::InstallStopSignals()) return Fail(error);
  // A copy, because the paths are rewritten below. They go to the service as plain strings, and a
  // separate process need not share this working folder.
  Options options = given;
  // The paths need not exist: a file may be gone since it was compressed.
  for (std::string& entry : options.paths) entry = path::Clean(fs::AbsolutePath(entry));
  const std::string cache_dir = path::Clean(
      fs::AbsolutePath(options.cache_dir.empty() ? DefaultCacheDir() : options.cache_dir));
  std::error_code ec;
  std::filesystem::create_directories(cache_dir, ec);
  if (ec) return Fail(Error::New(fmt::format("{}: {}", cache_dir, ec.message())));
  const std::string cwd = CurrentFolder();

  auto link = ServiceLink::Open(options, cache_dir);
  if (!link) return Fail(link.error());
  ServiceLink& service = **link;
  HistoryRequest request;
  for (const std::string& entry : options.paths) request.add_paths(entry);

  // Two kinds of trouble are kept apart: failure means that a call brought no usable answer,
  // status that an answer came but reports images that went wrong. Neither returns at once, so
  // that the service is stopped first.
  int status = kExitOk;
  Error failure;
  switch (options.mode) {
    case Mode::kHistory: {
      auto answer = client::Call<HistoryResponse>(service.Calls(), "History", request);
      // Explain may replace a bare connection error with the news that the service has died, so it
      // has to run before Stop below.
      if (!answer) {
        failure = service.Explain(answer.error());
      } else if (options.json) {
        PrintStdout(client::FormatHistoryJson(*answer));
      } else if (answer->entries_size() == 0) {
        PrintStdout(options.paths.empty() ? "The history is empty.\n"
                                          : "The history holds nothing under these paths.\n");
      } else {
        PrintStdout(client::FormatHistoryTable(*answer, cwd));
      }
      break;
    }
    case Mode::kRestore: {
      // A restore copies every original back: no limit while the service is alive.
      auto answer =
          client::Call<RestoreHistoryResponse>(service.Streams(), "RestoreHistory", request);
      if (!answer) {
        failure = service.Explain(answer.error());
        break;
      }
      for (const HistoryOutcome& outcome : answer->outcomes()) {
        // One refused or failed image is enough for exit status 1, even when the others were
        // restored. The answer is still printed in full.
        if (outcome.verdict() == HistoryOutcome::REFUSED ||
            outcome.verdict() == HistoryOutcome::FAILED) {
          status = kExitFailed;
        }
      }
      if (options.json) {
        PrintStdout(client::FormatRestoreJson(*answer));
      } else if (answer->outcomes_size() == 0) {
        PrintStdout("Nothing to restore: the history holds no original under these paths.\n");
      } else {
        PrintStdout(client::FormatRestoreLines(*answer, cwd));
      }
      break;
    }
    case Mode::kForget: {
      // Like a restore, this call gets no idle limit, since its length depends on how many
      // originals are kept.
      auto answer =
          client::Call<ForgetHistoryResponse>(service.Streams(), "ForgetHistory", request);
      if (!answer) {
        failure = service.Explain(answer.error());
      } else if (options.json) {
        PrintStdout(client::FormatForgetJson(*answer));
      } else if (answer->paths_size() == 0) {
        PrintStdout("Nothing to forget: the history holds nothing under these paths.\n");
      } else {
        PrintStdout(client::FormatForgetLines(*answer, cwd));
      }
      break;
    }
    // Run sends this mode elsewhere. The case is here so that the switch names each Mode.
    case Mode::kCompress:
      break;
  }
  service.Stop();
  if (failure) return Fail(failure);
  return status;
}

}  // namespace cmd::imgc
