// A file's extended attributes, through a descriptor. Linux and macOS keep them with calls of the
// same names but other arguments; elsewhere (and in the portable build) there are none to carry,
// and every call fails with ENOTSUP. Thread-safety: every function may be called from any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "app/base/os/variant.h"

namespace app::base::os {

// Whether this build carries extended attributes at all.
inline constexpr bool kExtendedAttributes = APP_OS_LINUX || APP_OS_DARWIN;

// The names of `fd`'s attributes, each ended by a NUL, into `names` (with `size` 0: the size
// needed). The byte count, or -1 with errno (ERANGE: `size` too small; ENOTSUP: none kept here).
ssize_t ListAttributes(int fd, char* names, std::size_t size);
// The value of attribute `name` of `fd` into `value` (with `size` 0: the size needed). The byte
// count, or -1 with errno (ENODATA on Linux, ENOATTR on macOS: no such attribute).
ssize_t GetAttribute(int fd, const char* name, void* value, std::size_t size);
// Sets attribute `name` of `fd`, creating or replacing it: 0, or -1 with errno.
int SetAttribute(int fd, const char* name, const void* value, std::size_t size);

namespace portable {
ssize_t ListAttributes(int fd, char* names, std::size_t size);
ssize_t GetAttribute(int fd, const char* name, void* value, std::size_t size);
int SetAttribute(int fd, const char* name, const void* value, std::size_t size);
}  // namespace portable

}  // namespace app::base::os
