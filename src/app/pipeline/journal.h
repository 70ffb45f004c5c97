// The journal of the working files that operations make beside the user's images, so that an
// operation cut short (a crash, a kill, a stop) leaves nothing behind: one small file per running
// operation in <cache folder>/journal, flushed to the device before the first working file exists
// and removed once the operation has removed its working files itself. At start, and when the
// service stops, Recover resolves what is left.
// Thread-safety: every operation has an entry of its own; all functions are safe from any thread.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "app/base/error.h"

namespace app::pipeline {

// One operation's working files: every file whose name begins with `prefix` in one of `folders`.
// A file named exactly `input` among them is a second name (or a copy) of the user's image at
// `source`: Recover removes it only while the image is intact at `source`, and moves it back to
// `source` when the image is gone.
struct JournalEntry {
  std::string prefix;  // a fresh random UUID
  std::string source;  // the user's image
  std::string input;   // base name of the working input, or "" for none
  std::vector<std::string> folders;
};

// Records `entry` and flushes it (and the journal folder) to the device. Returns the entry's
// file, for Forget. A failure (a full disk) means the operation must not make working files.
std::expected<std::string, Error> Remember(const std::string& cacheDir, const JournalEntry& entry);

// Removes the entry's file once the operation's working files are gone.
void Forget(const std::string& file);

// Removes the entry's working files now, as Recover would (a working input goes back to `source`
// if the image is gone from there), but without log lines: for an operation that failed or was
// cancelled and cleans up after itself before it forgets its entry.
void RemoveWorkingFiles(const JournalEntry& entry);

// Resolves every entry left in the journal: removes the working files it names (a working input
// as described above), logs each file it removed or moved back, and removes the entry. Also
// removes temporary files of the cache's own folders ("backup", "thumbnail"). Returns the number
// of files removed or moved back.
std::size_t Recover(const std::string& cacheDir);

}  // namespace app::pipeline
