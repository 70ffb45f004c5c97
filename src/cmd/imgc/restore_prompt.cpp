// The question at the end of an interactive in-place run: which originals to put back.
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include "app/base/console.h"
#include "app/client/errors.h"
#include "app/client/restore_choice.h"
#include "app/client/stop_signals.h"
#include "app/client/wait.h"
#include "cmd/imgc/steps.h"
#include "rpc.pb.h"

namespace cmd::imgc {
namespace {

namespace client = app::client;
using app::base::PrintStdout;

// Ten minutes without a new character. The limit starts again with each one, as WaitFor is called
// per character.
constexpr std::chrono::milliseconds kAnswerLimit{10 * 60 * 1000};
constexpr int kAttempts = 3;
constexpr std::string_view kPrompt =
    "Restore originals? [a]ll, [n]one, or numbers from the table (e.g. 1 3-5): ";

// One line from standard input; nothing at its end or after kAnswerLimit of silence.
std::expected<std::optional<std::string>, Error> ReadAnswer() {
  // Read byte by byte with read(2), so that no buffered input hides from the poll in WaitFor and
  // nothing after the newline is consumed.
  std::string line;
  for (;;) {
    Error error = client::WaitFor(
        STDIN_FILENO, POLLIN,
        {.stop_fd = client::StopFd(), .idle_limit = kAnswerLimit, .check_alive = {}},
        "waiting for an answer");
    if (error == client::errorInterrupted) return std::unexpected(error);
    // Any other error, the time limit included, counts as no answer and so restores nothing.
    if (error) return std::optional<std::string>();
    char c = 0;
    const ssize_t got = ::read(STDIN_FILENO, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    // A last line without a newline still counts: "1 3" followed by the end of input is an answer,
    // the end alone is not.
    if (got <= 0) return line.empty() ? std::optional<std::string>() : std::optional(line);
    if (c == '\n') return std::optional(line);
    line += c;
  }
}

}  // namespace

// Returns an error only for a stop request or a failed call; declining, silence and bad answers
// end without one. Images put back get their restored flag set.
Error OfferRestore(ServiceLink& link, std::vector<FileResult>& results) {
  bool any = false;
  for (const FileResult& result : results) any |= result.outcome == client::Outcome::Compressed;
  if (!any) return {};
  std::vector<int> rows;
  for (int attempt = 0;; ++attempt) {
    PrintStdout(kPrompt);
    auto answer = ReadAnswer();
    if (!answer) return answer.error();
    if (!*answer) {
      PrintStdout("\n");
      return {};
    }
    // Rows are counted from 1 in the order of results, so results must still be in the order of
    // the printed table.
    auto chosen = client::ParseRestoreChoice(**answer, static_cast<int>(results.size()));
    if (chosen) {
      rows = std::move(*chosen);
      break;
    }
    PrintStdout(chosen.error() + "\n");
    // Attempts run from 0 to 2: after the third answer that cannot be read, nothing is restored.
    if (attempt + 1 == kAttempts) return {};
  }
  IdsRequest request;
  std::vector<FileResult*> chosen;
  for (int row : rows) {
    FileResult& result = results[static_cast<std::size_t>(row - 1)];
    // Valid rows can still name images that failed or stayed unchanged. They are skipped with a
    // note, and the rest of the choice goes ahead.
    if (result.outcome != client::Outcome::Compressed) {
      PrintStdout(fmt::format("{}: not compressed, nothing to restore\n", row));
      continue;
    }
    request.add_ids(result.id);
    chosen.push_back(&result);
  }
  if (chosen.empty()) return {};
  auto answer = client::Call<SuccessResponse>(link.Calls(), "Restore", request);
  if (!answer) return link.Explain(answer.error());
  // One flag answers for the whole request, so no image is marked as restored here, even if some
  // were. The run's exit status is not changed by this.
  if (!answer->success()) {
    PrintStdout("Some originals could not be put back; their backups are kept in the cache.\n");
    return {};
  }
  for (FileResult* result : chosen) result->restored = true;
  PrintStdout(fmt::format("Restored {} {}:\n", chosen.size(),
                          chosen.size() == 1 ? "original" : "originals"));
  for (FileResult* result : chosen) PrintStdout("  " + result->path + "\n");
  return {};
}

}  // namespace cmd::imgc
