// A file's modification and access times, to the nanosecond where the file system keeps them.
// POSIX names the fields st_mtim and st_atim (Linux, the BSDs); Darwin names them st_mtimespec
// and st_atimespec. And the open flag that keeps a read from moving the access time. Stateless.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

#include "app/base/os/variant.h"

namespace app::base::os {

inline timespec ModifiedTime(const struct stat& info) {
#if APP_OS_DARWIN
  return info.st_mtimespec;
#else
  return info.st_mtim;
#endif
}

inline timespec AccessTime(const struct stat& info) {
#if APP_OS_DARWIN
  return info.st_atimespec;
#else
  return info.st_atim;
#endif
}

// Added to open's flags: reads through the descriptor leave the access time as it was (Linux's
// O_NOATIME, allowed only to the file's owner: open fails with EPERM otherwise); 0 where the
// system has no such flag.
inline constexpr int kKeepAccessTimeFlag =
#if APP_OS_LINUX && defined(O_NOATIME)
    O_NOATIME;
#else
    0;
#endif

}  // namespace app::base::os
