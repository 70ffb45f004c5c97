// A copy that stands in for its file: bytes with their digest, exact mode, dates to the
// nanosecond (also before 1970) and extended attributes; nothing made when it cannot be whole,
// and nothing overwritten.
#include "app/base/faithful_copy.h"

#include <gtest/gtest.h>

#include "support/history_support.h"

namespace app::base {
namespace {

using namespace test_support;

TEST(FaithfulCopyTest, TheCopyHasTheBytesModeDatesAndAttributes) {
  TempDir tmp;
  const Bytes bytes = ToBytes(std::string(200000, 'x') + "end");
  const std::string from = tmp.Put("from.jpg", bytes);
  ASSERT_EQ(::chmod(from.c_str(), 0604), 0);
  const bool attributes = SetUserAttribute(from, "user.origin", "camera");
  SetFileTimes(from, kOldTimes);

  // Its own dates, taken before it is read, or the ones asked for.
  const FileTimes asked{.access = At(-86400, 5), .modify = At(-1, 999999999)};
  for (const FileTimes* times : {static_cast<const FileTimes*>(nullptr), &asked}) {
    SCOPED_TRACE(times == nullptr ? "own dates" : "dates asked for");
    const std::string to = tmp.File(times == nullptr ? "own" : "asked");
    auto copied = CopyFaithfully(from, to, 0640, times);
    ASSERT_TRUE(copied.has_value()) << ErrorText(copied);
    EXPECT_EQ(*copied, ContentOf(bytes));
    const FileTimes want = times == nullptr ? kOldTimes : asked;
    EXPECT_TRUE(SameTime(TimesOf(to).modify, want.modify));
    EXPECT_TRUE(SameTime(TimesOf(to).access, want.access));
    EXPECT_EQ(ModeOf(to), 0640u);
    if (attributes) {
      EXPECT_EQ(UserAttribute(to, "user.origin"), "camera");
    }
    EXPECT_EQ(ReadAll(to), bytes);
  }
}

// The dates as the history stores them (nanoseconds since 1970) and back, either side of 1970.
TEST(FaithfulCopyTest, DatesRoundTripThroughNanoseconds) {
  for (const timespec time :
       {At(0, 0), At(1577934245, 123456789), At(-1, 999999999), At(-86400, 5), At(-1, 0)}) {
    const timespec back = FromNanoseconds(ToNanoseconds(time));
    EXPECT_TRUE(SameTime(back, time)) << time.tv_sec << "." << time.tv_nsec;
    EXPECT_GE(back.tv_nsec, 0);
  }
}

TEST(FaithfulCopyTest, NothingIsMadeOrOverwrittenWhenItCannotBeWhole) {
  TempDir tmp;
  const std::string from = tmp.Put("from", ToBytes("original"));
  const std::string taken = tmp.Put("taken", ToBytes("someone's file"));
  auto onto = CopyFaithfully(from, taken, 0644);
  ASSERT_FALSE(onto.has_value());
  EXPECT_NE(ErrorText(onto).find(taken), std::string::npos) << ErrorText(onto);
  EXPECT_EQ(ReadAll(taken), ToBytes("someone's file"));

  const std::string to = tmp.File("to");
  auto missing = CopyFaithfully(tmp.File("gone"), to, 0644);
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(std::filesystem::exists(to));
  auto folder = CopyFaithfully(tmp.path().string(), to, 0644);
  ASSERT_FALSE(folder.has_value());
  EXPECT_NE(ErrorText(folder).find("not a regular file"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(to));
}

}  // namespace
}  // namespace app::base
