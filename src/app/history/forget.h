// Forgetting entries of the history: their rows and kept originals go, with whatever other copies
// of them the caller names (the path's backups); the images stay as they are.
// Thread-safety: safe from any thread; the caller holds the path's claim (Store::Claims).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "app/history/store.h"

namespace app::history {

// Deletes `entries` (all of one path) and their kept originals, then the files `alsoRemove`.
// Returns the bytes freed: the size of every file whose last name was among those removed.
std::expected<std::int64_t, Error> ForgetEntries(Store& store, const std::vector<Entry>& entries,
                                                 const std::vector<std::string>& alsoRemove);

}  // namespace app::history
