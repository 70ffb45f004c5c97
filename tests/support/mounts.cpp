/*
 * Constructors mount and destructors undo it; a refused mount does not throw but leaves the flag
 * false and the reason as text, so callers must check first.
 */
#include "support/mounts.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace test_support {

SmallFileSystem::SmallFileSystem(std::size_t bytes) {
  std::string pattern = (std::filesystem::temp_directory_path() / "small_fs_XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0) {
    mounted_ = true;
  } else {
    failure_ = std::string("mount tmpfs: ") + std::strerror(errno);
  }
}

SmallFileSystem::~SmallFileSystem() {
  // Detaching works even while files are still open, and comes first because an active mount point
  // cannot be removed.
  if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

ReadOnlyFolder::ReadOnlyFolder(std::string folder) : folder_(std::move(folder)) {
  if (::mount(folder_.c_str(), folder_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    failure_ = std::string("bind mount: ") + std::strerror(errno);
    return;
  }
  // Linux ignores the read-only flag on the initial bind, so a second call sets it, for this mount
  // alone.
  if (::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    // Read errno before the unmount below can overwrite it.
    failure_ = std::string("remount read-only: ") + std::strerror(errno);
    ::umount2(folder_.c_str(), MNT_DETACH);
    return;
  }
  mounted_ = true;
}

ReadOnlyFolder::~ReadOnlyFolder() {
  if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
}

}  // namespace test_support
