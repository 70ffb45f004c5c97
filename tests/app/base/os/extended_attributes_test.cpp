/*
 * Exercises setting, listing and reading a user attribute through an open descriptor, on a fresh
 * temporary file for each test. Depending on the build and the file system, attributes may be
 * unavailable, so the first set decides whether the round trip goes on. The portable functions are
 * held to refusing every call with ENOTSUP.
 */
#include "app/base/os/extended_attributes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "support/img_test_support.h"

namespace app::base::os {
namespace {

class ExtendedAttributesTest : public testing::Test {
 protected:
  ExtendedAttributesTest() {
    const std::string path = dir_.File("photo.jpg");
    test_support::WriteFile(path, test_support::ToBytes("bytes"));
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  ~ExtendedAttributesTest() override { ::close(fd_); }

  test_support::TempDir dir_;
  int fd_ = -1;
};

TEST_F(ExtendedAttributesTest, SetListAndReadBackWhereTheBuildKeepsThem) {
  const std::string value = "camera";
  // A refusal is right in a build without attributes, if errno says ENOTSUP; in a build with them
  // it is put down to the file system and skips the test.
  if (SetAttribute(fd_, "user.origin", value.data(), value.size()) != 0) {
    if (!kExtendedAttributes) {
      EXPECT_EQ(errno, ENOTSUP);
      return;
    }
    GTEST_SKIP() << "the file system keeps no user attributes: " << std::strerror(errno);
  }
  ASSERT_TRUE(kExtendedAttributes) << "a build without attributes set one";
  // A null buffer of size zero asks only for the length, which then sizes the real call.
  const ssize_t needed = ListAttributes(fd_, nullptr, 0);
  ASSERT_GT(needed, 0);
  std::string names(static_cast<std::size_t>(needed), '\0');
  ASSERT_EQ(ListAttributes(fd_, names.data(), names.size()), needed);
  // Names come back NUL-terminated; searching with the terminator keeps a longer name such as
  // "user.origin2" from matching.
  EXPECT_NE(names.find(std::string("user.origin") + '\0'), std::string::npos) << names;

  // Two bytes cannot hold the six of "camera", so the call must fail instead of cutting the value
  // short.
  char small[2];
  EXPECT_EQ(GetAttribute(fd_, "user.origin", small, sizeof small), -1);
  EXPECT_EQ(errno, ERANGE);
  char read_back[32];
  const ssize_t got = GetAttribute(fd_, "user.origin", read_back, sizeof read_back);
  ASSERT_EQ(got, static_cast<ssize_t>(value.size()));
  EXPECT_EQ(std::string(read_back, static_cast<std::size_t>(got)), value);
}

TEST_F(ExtendedAttributesTest, ThePortableVersionKeepsNone) {
  const std::string value = "camera";
  EXPECT_EQ(portable::SetAttribute(fd_, "user.origin", value.data(), value.size()), -1);
  EXPECT_EQ(errno, ENOTSUP);
  EXPECT_EQ(portable::ListAttributes(fd_, nullptr, 0), -1);
  EXPECT_EQ(errno, ENOTSUP);
  char buffer[8];
  EXPECT_EQ(portable::GetAttribute(fd_, "user.origin", buffer, sizeof buffer), -1);
  EXPECT_EQ(errno, ENOTSUP);
}

}  // namespace
}  // namespace app::base::os
