#include "app/history/restore.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "app/base/faithful_copy.h"
#include "app/base/fs.h"
#include "app/base/logger.h"
#include "app/base/path.h"
#include "app/pipeline/journal.h"
#include "app/pipeline/working_names.h"

namespace app::history {
namespace {

namespace fs = base::fs;
namespace path = base::path;

Outcome Failed(const Entry& entry, std::string text) {
  return {
      .path = entry.path, .verdict = Verdict::kFailed, .text = std::move(text), .kept = entry.kept};
}

// The original is at its path already: the entry ends restored, and a converted result beside it
// goes if it is still exactly the service's.
Outcome AlreadyBack(Store& store, const Entry& entry) {
  auto step = store.BeginPutBack(entry.path);
  if (!step) return Failed(entry, std::string(step.error().Text()));
  if (*step) {
    if (Error error = store.Settle(**step)) return Failed(entry, std::string(error.Text()));
  }
  if (entry.resultPath && *entry.resultPath != entry.path) {
    if (auto there = ContentAt(*entry.resultPath); there && *there && **there == entry.result) {
      fs::Remove(*entry.resultPath);
    }
  }
  return {.path = entry.path, .verdict = Verdict::kRestored, .text = {}, .kept = {}};
}

// Copies the kept original beside the image under a journalled working name, checks that the
// copy is the original byte for byte, and renames it over the path.
Error PutBack(Store& store, const Entry& entry) {
  const std::string folder = path::Dir(entry.path);
  const std::string uuid = pipeline::NewUuid();
  const std::string temp = path::Join({folder, uuid + ".restore"});
  const auto journal = pipeline::Remember(
      store.CacheDir(), {.prefix = uuid, .source = entry.path, .input = "", .folders = {folder}});
  if (!journal) return journal.error();
  auto copied = base::CopyFaithfully(entry.kept, temp, entry.original.mode, &entry.original.times);
  Error error = copied ? Error() : copied.error();
  if (!error && *copied != entry.original.content) {
    error = Error::New(fmt::format(
        "the kept original {} is damaged: its bytes are not the ones kept", entry.kept));
  }
  if (!error) error = fs::Rename(temp, entry.path);
  if (error) {
    fs::Remove(temp);
  } else if (Error unsynced = fs::SyncFolder(folder)) {
    // The original is back at its path: what is left is only the folder's flush.
    base::log::Warn("[history] restore: the folder was not flushed",
                    {{"path", entry.path}, {"error", std::string(unsynced.Text())}});
  }
  pipeline::Forget(*journal);
  return error;
}

}  // namespace

Outcome RestoreOriginal(Store& store, std::int64_t id) {
  auto found = store.Get(id);
  if (!found)
    return {.path = {},
            .verdict = Verdict::kFailed,
            .text = std::string(found.error().Text()),
            .kept = {}};
  if (!*found) return {.path = {}, .verdict = Verdict::kGone, .text = {}, .kept = {}};
  const Entry& entry = **found;
  switch (entry.state) {
    case State::kRestored:
      return {.path = entry.path, .verdict = Verdict::kRestored, .text = {}, .kept = {}};
    case State::kSuperseded:
      return {.path = entry.path,
              .verdict = Verdict::kKept,
              .text = fmt::format("an older original, from before {} was changed and compressed "
                                  "again, is kept at {}",
                                  entry.path, entry.kept),
              .kept = entry.kept};
    case State::kPending:
      return Failed(entry, fmt::format("a change to {} is under way", entry.path));
    case State::kReplaced:
      break;
  }
  auto atPath = ContentAt(entry.path);
  if (!atPath) return Failed(entry, std::string(atPath.error().Text()));
  if (*atPath && **atPath == entry.original.content) return AlreadyBack(store, entry);

  const std::string& result = entry.resultPath.value_or(entry.path);
  auto atResult = result == entry.path ? atPath : ContentAt(result);
  if (!atResult) return Failed(entry, std::string(atResult.error().Text()));
  auto refuse = [&](std::string why) {
    return Outcome{
        .path = entry.path,
        .verdict = Verdict::kRefused,
        .text = fmt::format("{}; left as it is, its original is kept at {}", why, entry.kept),
        .kept = entry.kept};
  };
  if (!*atResult) return refuse(fmt::format("{} is gone", result));
  if (**atResult != entry.result) {
    return refuse(fmt::format("{} was changed after the service compressed it", result));
  }
  if (result != entry.path && *atPath) {
    return refuse(fmt::format("another file now stands at {}", entry.path));
  }
  struct stat info {};
  if (::stat(entry.kept.c_str(), &info) != 0) {
    return Failed(entry, fmt::format("the kept original {} is missing", entry.kept));
  }

  auto step = store.BeginPutBack(entry.path);
  if (!step) return Failed(entry, std::string(step.error().Text()));
  if (!*step)
    return Failed(entry, fmt::format("the history entry of {} changed meanwhile", entry.path));
  Error error = PutBack(store, entry);
  // Settled whatever happened: a failed put-back leaves the entry replaced as it was.
  Error settled = store.Settle(**step);
  if (error) return Failed(entry, std::string(error.Text()));
  if (settled) return Failed(entry, std::string(settled.Text()));
  // The converted result beside the image, checked above, goes now that the original is back.
  if (result != entry.path) fs::Remove(result);
  return {.path = entry.path, .verdict = Verdict::kRestored, .text = {}, .kept = {}};
}

}  // namespace app::history
