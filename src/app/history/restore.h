// Putting back, from any later run, the original the service kept before it first replaced a
// file: byte for byte, with its permission bits, dates and extended attributes, by one rename,
// and only while the file at the path is still exactly the result the service wrote.
// Thread-safety: safe from any thread; the caller holds the path's claim (Store::Claims).
#pragma once

#include <cstdint>
#include <string>

#include "app/history/store.h"

namespace app::history {

enum class Verdict {
  kRestored,  // the original is at its path (now, or already)
  kRefused,   // the file was changed since: left as it is, the original stays kept
  kKept,      // a superseded entry: this older original stays kept, nothing is put back
  kFailed,    // an error on the way; the file and the kept original are as they were
  kGone,      // the entry no longer exists (its replacement never happened, or it was forgotten)
};

struct Outcome {
  std::string path;
  Verdict verdict = Verdict::kFailed;
  std::string text;  // why, for every verdict but kRestored
  std::string kept;  // where the original is kept, while it is
};

Outcome RestoreOriginal(Store& store, std::int64_t id);

}  // namespace app::history
