// The RPC methods of the history of in-place replacements: list, restore, forget.
#include <fmt/format.h>

#include "app/base/path.h"
#include "app/base/utf8.h"
#include "app/history/restore.h"
#include "app/web/tolm_rpc.h"

namespace app::web {
namespace {

// The request's paths, cleaned; an error status for one that is not an absolute path.
std::expected<std::vector<std::string>, rpc::Status> Paths(const HistoryRequest& request) {
  std::vector<std::string> paths;
  for (const std::string& given : request.paths()) {
    // A std::string can hold a NUL byte, but a C path ends at one: "/a\0b" would reach the system
    // as "/a", which is another file.
    if (!given.starts_with('/') || given.find('\0') != std::string::npos) {
      return std::unexpected(
          rpc::Status{rpc::StatusCode::kInvalidArgument,
                      fmt::format("not an absolute path: \"{}\"", base::MakeUtf8Valid(given))});
    }
    // One bad path fails the whole request, so no caller acts on part of a list. An empty request
    // gives an empty list, which PathsToActOn refuses beforehand and History passes on.
    paths.push_back(base::path::Clean(given));
  }
  return paths;
}

// Restore and forget act on every entry under their paths: no paths is refused rather than read
// as "all" (a client that means every entry names "/").
std::expected<std::vector<std::string>, rpc::Status> PathsToActOn(const HistoryRequest& request,
                                                                  std::string_view what) {
  if (request.paths().empty()) {
    return std::unexpected(rpc::Status{rpc::StatusCode::kInvalidArgument,
                                       fmt::format("no paths given to {}", what)});
  }
  return Paths(request);
}

// The errors passed here share one status code, so a client can tell them apart only by the text.
rpc::Status Failed(const Error& error) {
  return {rpc::StatusCode::kUnknown, base::MakeUtf8Valid(error.Text())};
}

// The switch has no default, so a compiler that checks enum switches can point out a new
// enumerator left out here. The last return covers a value outside the enum, which goes out as
// PENDING.
HistoryEntry::State StateOf(history::State state) {
  switch (state) {
    case history::State::kReplaced:
      return HistoryEntry::REPLACED;
    case history::State::kRestored:
      return HistoryEntry::RESTORED;
    case history::State::kSuperseded:
      return HistoryEntry::SUPERSEDED;
    case history::State::kPending:
      return HistoryEntry::PENDING;
  }
  return HistoryEntry::PENDING;
}

// kFailed and kGone both go out as FAILED, so after this step only the outcome's text can still
// tell them apart.
HistoryOutcome::Verdict VerdictOf(history::Verdict verdict) {
  switch (verdict) {
    case history::Verdict::kRestored:
      return HistoryOutcome::RESTORED;
    case history::Verdict::kRefused:
      return HistoryOutcome::REFUSED;
    case history::Verdict::kKept:
      return HistoryOutcome::KEPT;
    case history::Verdict::kFailed:
    case history::Verdict::kGone:
      return HistoryOutcome::FAILED;
  }
  return HistoryOutcome::FAILED;
}

}  // namespace

rpc::Status TolmRPC::History(const HistoryRequest& request, HistoryResponse& response,
                             rpc::CallContext&) {
  auto paths = Paths(request);
  if (!paths) return paths.error();
  history::Store* store = manager_.History();
  // Comes after the path check, so a malformed path is answered with kInvalidArgument even where
  // no history is kept.
  if (store == nullptr) return {rpc::StatusCode::kUnimplemented, "no history is kept"};
  auto entries = store->List(*paths);
  if (!entries) return Failed(entries.error());
  for (const history::Entry& entry : *entries) {
    HistoryEntry& out = *response.add_entries();
    out.set_path(entry.path);
    out.set_state(StateOf(entry.state));
    out.set_before(entry.original.content.size);
    // An entry without a result path goes out with size 0 and an empty result_path, so that 0 is
    // not a measured size.
    out.set_after(entry.resultPath ? entry.result.size : 0);
    out.set_kept(entry.kept);
    out.set_result_path(entry.resultPath.value_or(""));
    out.set_first_replaced(entry.firstAt);
    out.set_last_changed(entry.lastAt);
    out.set_mode(entry.original.mode);
    out.set_modified_ns(base::ToNanoseconds(entry.original.times.modify));
    out.set_accessed_ns(base::ToNanoseconds(entry.original.times.access));
  }
  return {};
}

rpc::Status TolmRPC::RestoreHistory(const HistoryRequest& request, RestoreHistoryResponse& response,
                                    rpc::CallContext&) {
  auto paths = PathsToActOn(request, "restore");
  if (!paths) return paths.error();
  auto outcomes = manager_.RestoreHistory(*paths);
  if (!outcomes) return Failed(outcomes.error());
  // The call succeeds even when some files were refused or failed: the verdict on each file stands
  // in its own outcome, not in the status.
  for (const history::Outcome& outcome : *outcomes) {
    HistoryOutcome& out = *response.add_outcomes();
    out.set_path(outcome.path);
    out.set_verdict(VerdictOf(outcome.verdict));
    // Only the text is made valid UTF-8. The path goes out unchanged, since altered bytes would
    // name another file.
    out.set_text(base::MakeUtf8Valid(outcome.text));
    out.set_kept(outcome.kept);
  }
  return {};
}

rpc::Status TolmRPC::ForgetHistory(const HistoryRequest& request, ForgetHistoryResponse& response,
                                   rpc::CallContext&) {
  auto paths = PathsToActOn(request, "forget");
  if (!paths) return paths.error();
  auto forgotten = manager_.ForgetHistory(*paths);
  if (!forgotten) return Failed(forgotten.error());
  for (const std::string& path : forgotten->paths) response.add_paths(path);
  // One sum for the whole request, not split by path.
  response.set_freed_bytes(forgotten->freed);
  return {};
}

}  // namespace app::web
