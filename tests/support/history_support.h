// What the service does with its history around an in-place compression, without the encoders:
// back the image up, begin the step, put a result at the target by one rename, settle; and the
// facts a test checks files against. Test-only.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>

#include "app/base/faithful_copy.h"
#include "app/base/file_digest.h"
#include "app/base/file_meta.h"
#include "app/base/fs.h"
#include "app/base/os/extended_attributes.h"
#include "app/history/store.h"
#include "support/img_test_support.h"

namespace test_support {

namespace history = app::history;

inline timespec At(std::int64_t seconds, long nanoseconds = 0) {
  return {.tv_sec = static_cast<time_t>(seconds), .tv_nsec = nanoseconds};
}

// 2020-01-02 03:04:05.123456789 UTC and a day later: dates no run of a test can make by itself.
inline const app::base::FileTimes kOldTimes{.access = At(1577934245 + 86400, 987654321),
                                            .modify = At(1577934245, 123456789)};

inline void SetFileTimes(const std::string& path, const app::base::FileTimes& times) {
  ASSERT_FALSE(app::base::SetTimes(path, times)) << path;
}

inline app::base::FileTimes TimesOf(const std::string& path) {
  auto times = app::base::ReadTimes(path);
  EXPECT_TRUE(times.has_value()) << path;
  return times.value_or(app::base::FileTimes{});
}

inline bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

inline mode_t ModeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

inline ino_t InodeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

inline app::base::FileContent ContentOf(std::span<const std::uint8_t> bytes) {
  app::base::Sha256Stream stream;
  stream.Update(bytes);
  return {.size = static_cast<std::int64_t>(bytes.size()), .sha256 = stream.Finish()};
}

// Sets the user attribute `name`; false where the build carries no extended attributes, or the
// file system keeps none. Through the platform room, so that the Darwin build takes it too.
inline bool SetUserAttribute(const std::string& path, const std::string& name,
                             const std::string& value) {
  if (!app::base::os::kExtendedAttributes) return false;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool set = app::base::os::SetAttribute(fd, name.c_str(), value.data(), value.size()) == 0;
  ::close(fd);
  return set;
}

inline std::optional<std::string> UserAttribute(const std::string& path, const std::string& name) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char value[256];
  const ssize_t size = app::base::os::GetAttribute(fd, name.c_str(), value, sizeof value);
  ::close(fd);
  if (size < 0) return std::nullopt;
  return std::string(value, static_cast<std::size_t>(size));
}

// Writes `bytes` at `path` by one rename of a complete file beside it, as the pipeline does.
inline void ReplaceWith(const std::string& path, std::span<const std::uint8_t> bytes) {
  const std::string temp = path + ".tmp-test";
  WriteFile(temp, bytes);
  ASSERT_EQ(::rename(temp.c_str(), path.c_str()), 0) << path;
}

// The record's part of an in-place compression: a faithful copy of the image into `backupDir`,
// then the history's step on it (the result is to land at `target`).
inline std::expected<history::Step, app::Error> BeginCompression(history::Store& store,
                                                                 const std::string& image,
                                                                 const std::string& backupDir,
                                                                 const std::string& target) {
  static std::atomic<int> counter{0};
  std::filesystem::create_directories(backupDir);
  const std::string backup = backupDir + "/backup-" + std::to_string(::getpid()) + "-" +
                             std::to_string(counter.fetch_add(1));
  const auto times = app::base::ReadTimes(image);
  if (!times) return std::unexpected(times.error());
  const auto mode = app::base::fs::PermissionBits(image);
  if (!mode) return std::unexpected(mode.error());
  auto copied = app::base::CopyFaithfully(image, backup, *mode, &*times);
  if (!copied) return std::unexpected(copied.error());
  return store.BeginReplace(image, target, backup,
                            {.content = *copied, .mode = *mode, .times = *times});
}

}  // namespace test_support
