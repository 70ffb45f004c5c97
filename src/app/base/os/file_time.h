// A file's modification time, to the nanosecond where the file system keeps it. POSIX names the
// field st_mtim (Linux, the BSDs); Darwin names it st_mtimespec. Stateless.
#pragma once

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

}  // namespace app::base::os
