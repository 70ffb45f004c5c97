/*
 * Reads and writes a file's times and extended attributes, by path or by open descriptor. Times
 * pass through unchanged as timespec pairs; the nanosecond conversions are separate helpers.
 * Copying attributes lists the names on the source, then fetches and sets them one at a time. Both
 * lookups ask for a size before the data, so they start over when the answer grew in between.
 * Failures that only mean an attribute cannot be had are skipped, others end the copy.
 */
#include "app/base/file_meta.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "app/base/fs.h"
#include "app/base/os/extended_attributes.h"
#include "app/base/os/file_time.h"

namespace app::base {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

FileTimes TimesOf(const struct stat& info) {
  return {.access = os::AccessTime(info), .modify = os::ModifiedTime(info)};
}

// Failures that say "this attribute cannot be had here", not "something went wrong".
bool Unsupported(int error) {
#ifdef ENOATTR
  if (error == ENOATTR) return true;  // macOS: no such attribute
#endif
  // E2BIG and ERANGE are here for names or values over a target's limits: such an attribute is
  // dropped instead of failing the copy. Value tests ERANGE itself after its second call, because
  // there it means the buffer was too small.
  return error == ENOTSUP || error == EOPNOTSUPP || error == ENODATA || error == EPERM ||
         error == EACCES || error == E2BIG || error == ERANGE;
}

// The names of `fd`'s attributes, NUL-separated; empty where the file system has none.
std::expected<std::vector<char>, Error> Names(int fd, const std::string& path) {
  for (;;) {
    const ssize_t size = os::ListAttributes(fd, nullptr, 0);
    if (size < 0) {
      if (errno == ENOTSUP || errno == EOPNOTSUPP) return std::vector<char>();
      return std::unexpected(fs::ErrnoError("list attributes of", path, errno));
    }
    std::vector<char> names(static_cast<std::size_t>(size));
    // A second call with size 0 would only ask for the size again, like the first one.
    if (size == 0) return names;
    const ssize_t got = os::ListAttributes(fd, names.data(), names.size());
    if (got >= 0) {
      // The list may also have shrunk since the size was asked, so the unused tail is cut off;
      // CopyExtendedAttributes would otherwise take its zero bytes for empty names.
      names.resize(static_cast<std::size_t>(got));
      return names;
    }
    if (errno != ERANGE) return std::unexpected(fs::ErrnoError("list attributes of", path, errno));
    // An attribute was added meanwhile: ask again.
  }
}

// The value of one attribute; none when it went away or cannot be read.
std::expected<std::optional<std::vector<char>>, Error> Value(int fd, const char* name,
                                                             const std::string& path) {
  for (;;) {
    const ssize_t size = os::GetAttribute(fd, name, nullptr, 0);
    if (size < 0) {
      // An empty optional tells CopyExtendedAttributes to skip this name. That differs from an
      // empty vector, which is an attribute that exists with no bytes.
      if (Unsupported(errno)) return std::optional<std::vector<char>>();
      return std::unexpected(fs::ErrnoError("read attribute of", path, errno));
    }
    std::vector<char> value(static_cast<std::size_t>(size));
    const ssize_t got = os::GetAttribute(fd, name, value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<std::size_t>(got));
      return std::optional(std::move(value));
    }
    if (errno == ERANGE) continue;  // it grew meanwhile
    if (Unsupported(errno)) return std::optional<std::vector<char>>();
    return std::unexpected(fs::ErrnoError("read attribute of", path, errno));
  }
}

}  // namespace

std::int64_t ToNanoseconds(const timespec& time) {
  // A 64-bit count of nanoseconds reaches about 292 years either side of 1970. Half a second
  // before 1970 is held as -1 s and 500000000 ns, and gives -500000000.
  return static_cast<std::int64_t>(time.tv_sec) * kNanosPerSecond + time.tv_nsec;
}

timespec FromNanoseconds(std::int64_t nanoseconds) {
  // Division rounds toward zero, so -1 first gives 0 seconds and a rest of -1; the correction
  // below makes that -1 s and 999999999 ns. The system calls that set times refuse nanoseconds
  // outside 0 to 999999999.
  std::int64_t seconds = nanoseconds / kNanosPerSecond;
  std::int64_t rest = nanoseconds % kNanosPerSecond;
  if (rest < 0) {  // before 1970: the nanoseconds stay positive
    rest += kNanosPerSecond;
    --seconds;
  }
  return {.tv_sec = static_cast<time_t>(seconds), .tv_nsec = static_cast<long>(rest)};
}

std::expected<FileTimes, Error> ReadTimes(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(fs::ErrnoError("stat", path, errno));
  return TimesOf(info);
}

std::expected<FileTimes, Error> ReadTimes(int fd, const std::string& path_for_errors) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return std::unexpected(fs::ErrnoError("stat", path_for_errors, errno));
  }
  return TimesOf(info);
}

Error SetTimes(const std::string& path, const FileTimes& times) {
  const timespec both[2] = {times.access, times.modify};
  // Flag 0 follows a final symbolic link, so this sets the times of the same file that ReadTimes
  // by path reports.
  if (::utimensat(AT_FDCWD, path.c_str(), both, 0) != 0) {
    return fs::ErrnoError("set times of", path, errno);
  }
  return {};
}

Error SetTimes(int fd, const FileTimes& times, const std::string& path_for_errors) {
  const timespec both[2] = {times.access, times.modify};
  if (::futimens(fd, both) != 0) return fs::ErrnoError("set times of", path_for_errors, errno);
  return {};
}

void PutBackAccessTime(int fd, const timespec& access) {
  if constexpr (os::kKeepAccessTimeFlag == 0) {
    // UTIME_OMIT leaves the modification time as it is, and the seconds beside it are ignored.
    const timespec both[2] = {access, {.tv_sec = 0, .tv_nsec = UTIME_OMIT}};
    (void)::futimens(fd, both);
  }
}

// Adds to what `to` already carries: attributes found only there stay, and those set before a
// failure are not taken back.
Error CopyExtendedAttributes(int from, int to, const std::string& from_path,
                             const std::string& to_path) {
  auto names = Names(from, from_path);
  if (!names) return names.error();
  // The names lie back to back, each closed by a NUL. For "user.a" and "user.bc" the list has 15
  // bytes, and `at` goes 0, 7, 15 and stops.
  for (std::size_t at = 0; at < names->size();) {
    const char* name = names->data() + at;
    at += std::char_traits<char>::length(name) + 1;
    auto value = Value(from, name, from_path);
    if (!value) return value.error();
    if (!*value) continue;
    if (os::SetAttribute(to, name, (*value)->data(), (*value)->size()) != 0 && !Unsupported(errno)) {
      return fs::ErrnoError("set attribute of", to_path, errno);
    }
  }
  return {};
}

Error CopyExtendedAttributes(const std::string& from, const std::string& to) {
  // The access time needs no keeping here, since only attributes are read through this descriptor
  // and none of the file's bytes.
  auto in = fs::OpenRegularForRead(from);
  if (!in) return in.error();
  // Attributes are set through a descriptor opened for reading: no write access is needed.
  fs::UniqueFd out(::open(to.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!out.is_open()) return fs::ErrnoError("open", to, errno);
  return CopyExtendedAttributes(in->get(), out.get(), from, to);
}

}  // namespace app::base
