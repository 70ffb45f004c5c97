// What a file carries besides its bytes and permission bits: its access and modification times,
// and its extended attributes (user attributes, ACLs) where the file system has them. A copy or a
// result that stands in for a user's image keeps them, through the platform room's time and
// attribute calls. Stateless, safe from any thread.
#pragma once

#include <time.h>

#include <cstdint>
#include <expected>
#include <string>

#include "app/base/error.h"

namespace app::base {

struct FileTimes {
  timespec access{};
  timespec modify{};
};

// Nanoseconds since 1970-01-01 UTC, and back.
std::int64_t ToNanoseconds(const timespec& time);
timespec FromNanoseconds(std::int64_t nanoseconds);

// The times of the file at `path` (links followed), or of an open descriptor.
std::expected<FileTimes, Error> ReadTimes(const std::string& path);
std::expected<FileTimes, Error> ReadTimes(int fd, const std::string& path_for_errors);

// Sets both times exactly (nanoseconds where the file system keeps them).
Error SetTimes(const std::string& path, const FileTimes& times);
Error SetTimes(int fd, const FileTimes& times, const std::string& path_for_errors);
// Where the system has no open flag that keeps the access time (os::kKeepAccessTimeFlag is 0),
// sets the access time a read through `fd` moved back to `access`; best effort (only the file's
// owner may), and nothing where the flag kept it already.
void PutBackAccessTime(int fd, const timespec& access);

// Copies every extended attribute of `from` onto `to`. A file system without them, and names this
// process may not set (the trusted and security namespaces without the privilege), are skipped:
// they are not the user's to lose. Any other failure (no space left) is the result.
Error CopyExtendedAttributes(int from, int to, const std::string& from_path,
                             const std::string& to_path);
Error CopyExtendedAttributes(const std::string& from, const std::string& to);

}  // namespace app::base
