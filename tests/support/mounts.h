// File systems that misbehave on purpose, for the tests of what a full disk or a read-only folder
// does: a small tmpfs, and a folder made read-only by a bind mount (permission bits do not stop
// root, and the tests run as root in CI). Both need the right to mount; a test skips without it.
#pragma once

#include <cstddef>
#include <string>

namespace test_support {

// A tmpfs of `bytes` mounted on a fresh folder, unmounted and removed with the object.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(std::size_t bytes);
  ~SmallFileSystem();
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  // False when mounting was not permitted; the reason is in Failure().
  bool Mounted() const { return mounted_; }
  const std::string& Failure() const { return failure_; }
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  std::string failure_;
  bool mounted_ = false;
};

// `folder` read-only for as long as the object lives (a read-only bind mount on itself).
class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(std::string folder);
  ~ReadOnlyFolder();
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

  bool Mounted() const { return mounted_; }
  const std::string& Failure() const { return failure_; }

 private:
  std::string folder_;
  std::string failure_;
  bool mounted_ = false;
};

}  // namespace test_support
