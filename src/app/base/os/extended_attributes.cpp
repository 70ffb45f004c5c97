/*
 * Passes each call to the platform's descriptor-based xattr functions, chosen at compile time, and
 * leaves their return value and errno untouched for the caller. Builds without such functions end
 * in the portable stubs, which fail every call the same way.
 */
#include "app/base/os/extended_attributes.h"

#include <cerrno>

#if APP_OS_LINUX || APP_OS_DARWIN
#include <sys/xattr.h>
#endif

namespace app::base::os {

namespace portable {

ssize_t ListAttributes(int, char*, std::size_t) {
  // Set by hand because no system call runs here; callers read errno after -1 as on the other
  // platforms.
  errno = ENOTSUP;
  return -1;
}

ssize_t GetAttribute(int, const char*, void*, std::size_t) {
  errno = ENOTSUP;
  return -1;
}

int SetAttribute(int, const char*, const void*, std::size_t) {
  errno = ENOTSUP;
  return -1;
}

}  // namespace portable

#if APP_OS_LINUX

ssize_t ListAttributes(int fd, char* names, std::size_t size) {
  return ::flistxattr(fd, names, size);
}

ssize_t GetAttribute(int fd, const char* name, void* value, std::size_t size) {
  return ::fgetxattr(fd, name, value, size);
}

int SetAttribute(int fd, const char* name, const void* value, std::size_t size) {
  // Flags 0 asks for neither XATTR_CREATE nor XATTR_REPLACE, so an existing value is overwritten
  // and a missing one created.
  return ::fsetxattr(fd, name, value, size, 0);
}

#elif APP_OS_DARWIN

// Darwin's calls take a position (for resource forks) and options; XATTR_NOFOLLOW has no meaning
// for a descriptor.
ssize_t ListAttributes(int fd, char* names, std::size_t size) {
  return ::flistxattr(fd, names, size, 0);
}

ssize_t GetAttribute(int fd, const char* name, void* value, std::size_t size) {
  // The first 0 is the position, the second the options.
  return ::fgetxattr(fd, name, value, size, 0, 0);
}

int SetAttribute(int fd, const char* name, const void* value, std::size_t size) {
  return ::fsetxattr(fd, name, value, size, 0, 0);
}

#else

ssize_t ListAttributes(int fd, char* names, std::size_t size) {
  return portable::ListAttributes(fd, names, size);
}

ssize_t GetAttribute(int fd, const char* name, void* value, std::size_t size) {
  return portable::GetAttribute(fd, name, value, size);
}

int SetAttribute(int fd, const char* name, const void* value, std::size_t size) {
  return portable::SetAttribute(fd, name, value, size);
}

#endif

}  // namespace app::base::os
