// One entry of the history of in-place replacements: an image path, the original the service
// kept before it first replaced the file there, and the latest result it wrote. Plain values;
// safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/base/file_digest.h"
#include "app/base/file_meta.h"

namespace app::history {

enum class State {
  kPending,     // a replacement or a put-back is under way (or was cut short by a kill)
  kReplaced,    // the service's result stands at the path; the original is kept
  kRestored,    // the original is back at the path
  kSuperseded,  // the file was changed after the service replaced it and replaced again: this
                // older original stays kept, a newer entry holds the path
};

// "pending", "replaced", "restored", "superseded".
std::string_view StateName(State state);

// The bytes, permission bits and dates of a file as the service found it.
struct FileFacts {
  base::FileContent content;
  unsigned mode = 0;
  base::FileTimes times;
};

struct Entry {
  std::int64_t id = 0;
  std::string path;
  // The kept original: an absolute path in the originals folder, "" once it is not kept (the
  // entry was restored).
  std::string kept;
  FileFacts original;
  // Where the service's latest result stands (the path, or the path + ".webp") and its content;
  // none before the first replacement has settled.
  std::optional<std::string> resultPath;
  base::FileContent result;
  State state = State::kPending;
  std::int64_t firstAt = 0;  // Unix seconds: the first replacement
  std::int64_t lastAt = 0;   // Unix seconds: the latest change
};

// True when `path` is `prefix` or lies below it (a prefix ending at a separator). Both are
// cleaned absolute paths.
bool Under(std::string_view path, std::string_view prefix);

}  // namespace app::history
