/*
 * Keeps a crash record on disk for working files and cleans up from it. Remember writes an entry
 * as text lines in a file named after its prefix; Recover reads such files back through Parse and
 * hands them to Resolve, which RemoveWorkingFiles also uses on an entry still in memory. An
 * operation calls Remember, makes its files, removes them and only then calls Forget. Recover
 * doesn't check whether an entry's operation is still running, so call it only when none is.
 */
#include "app/pipeline/journal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <span>

#include "app/base/base64.h"
#include "app/base/copy_file.h"
#include "app/base/fs.h"
#include "app/base/logger.h"
#include "app/base/path.h"

namespace app::pipeline {
namespace {

namespace fs = base::fs;
namespace path = base::path;

std::string JournalFolder(const std::string& cacheDir) { return path::Join({cacheDir, "journal"}); }

// Entries are lines "<key> <value in URL-safe Base64>": paths may hold any byte.
std::string Line(std::string_view key, std::string_view value) {
  // The URL-safe alphabet has neither space nor newline, so Parse can split on both even when a
  // path contains them.
  return std::string(key) + " " + base::Base64UrlEncode(value) + "\n";
}

// The entry in `text`; none when it is incomplete (a crash while it was written, before any
// working file existed).
std::optional<JournalEntry> Parse(std::string_view text) {
  JournalEntry entry;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const auto value = base::Base64UrlDecode(line.substr(space + 1));
    if (!value) return std::nullopt;
    const std::string_view key = line.substr(0, space);
    if (key == "prefix") {
      entry.prefix = *value;
    } else if (key == "source") {
      entry.source = *value;
    } else if (key == "input") {
      entry.input = *value;
    } else if (key == "folder") {
      entry.folders.push_back(*value);
    } else if (key == "end") {
      // 36 is the length of a UUID in text form, 32 hex digits and 4 hyphens. A shorter prefix
      // could match unrelated files in the user's folders, and an empty one would match every name
      // there.
      return entry.prefix.size() >= 36 ? std::optional(entry) : std::nullopt;
    }
  }
  return std::nullopt;  // no end line: cut short
}

bool IsRegularFile(const std::string& file) {
  // stat follows symbolic links, so a link that leads to a regular file counts, while a folder or
  // a dangling link does not.
  struct stat info {};
  return ::stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Resolves one entry's working files; returns how many it removed or moved back. Logs each one
// when `report`.
std::size_t Resolve(const JournalEntry& entry, bool report) {
  std::size_t handled = 0;
  for (const std::string& folder : entry.folders) {
    for (const std::string& name : fs::NamesIn(folder)) {
      if (!name.starts_with(entry.prefix)) continue;
      const std::string file = path::Join({folder, name});
      // The source is checked again for each match: once one copy has moved back, a file of the
      // same name in a later folder is removed instead.
      if (!entry.input.empty() && name == entry.input && !IsRegularFile(entry.source)) {
        // The image is gone from its path and this may be its only copy: it goes back.
        if (Error error = fs::Rename(file, entry.source)) {
          base::log::Error(fmt::format("recover: {}", error.Text()));
        } else {
          base::log::Warn(fmt::format("recover: {} moved back to {}", file, entry.source));
          ++handled;
        }
        // Skips the removal below even when the rename failed, since this file may still be the
        // only copy.
        continue;
      }
      if (Error error = fs::Remove(file)) {
        if (report) base::log::Error(fmt::format("recover: {}", error.Text()));
      } else {
        if (report) base::log::Info(fmt::format("recover: removed {}", file));
        ++handled;
      }
    }
  }
  return handled;
}

// Temporary files of the cache's own folders: names with ".tmp-" are never a finished file.
std::size_t RemoveCacheTemporaries(const std::string& cacheDir) {
  std::size_t removed = 0;
  for (const char* own : {"backup", "thumbnail"}) {
    const std::string folder = path::Join({cacheDir, own});
    for (const std::string& name : fs::NamesIn(folder)) {
      if (name.find(".tmp-") == std::string::npos) continue;
      const std::string file = path::Join({folder, name});
      // An Error tests false on success, so this branch runs when the file was removed.
      if (!fs::Remove(file)) {
        base::log::Info(fmt::format("recover: removed {}", file));
        ++removed;
      }
    }
  }
  return removed;
}

}  // namespace

std::expected<std::string, Error> Remember(const std::string& cacheDir, const JournalEntry& entry) {
  const std::string folder = JournalFolder(cacheDir);
  if (Error error = base::MakeFolders(folder)) return std::unexpected(error);
  std::string text =
      Line("prefix", entry.prefix) + Line("source", entry.source) + Line("input", entry.input);
  for (const std::string& f : entry.folders) text += Line("folder", f);
  // Must stay the last line, because Parse stops here and rejects a text without it.
  text += Line("end", "");
  const std::string file = path::Join({folder, entry.prefix});
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (Error error =
          fs::WriteNewFile(file, 0600, [&](int fd) { return fs::WriteAllTo(fd, bytes, file); })) {
    return std::unexpected(error);
  }
  // Syncing the folder makes the new file's name durable, not just its contents.
  if (Error error = fs::SyncFolder(folder)) {
    // The caller gets no path to pass to Forget on failure, so the entry is removed here.
    fs::Remove(file);
    return std::unexpected(error);
  }
  return file;
}

void Forget(const std::string& file) { fs::Remove(file); }

void RemoveWorkingFiles(const JournalEntry& entry) { Resolve(entry, /*report=*/false); }

std::size_t Recover(const std::string& cacheDir) {
  std::size_t handled = RemoveCacheTemporaries(cacheDir);
  const std::string folder = JournalFolder(cacheDir);
  for (const std::string& name : fs::NamesIn(folder)) {
    const std::string file = path::Join({folder, name});
    auto text = fs::ReadFile(file);
    // An entry that can't be read stays in place for a later Recover.
    if (!text) continue;
    const auto entry =
        Parse(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
    if (entry) handled += Resolve(*entry, /*report=*/true);
    fs::Remove(file);
  }
  return handled;
}

}  // namespace app::pipeline
