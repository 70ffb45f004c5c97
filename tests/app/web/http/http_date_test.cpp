/*
 * Checks that HTTP dates are written in one form and read in three, and that malformed ones give
 * no value. A fixed time with known text anchors both directions; the current date can only be
 * checked against the clock read before and after it.
 */
#include "app/web/http/http_date.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <string>

namespace app::web::http {
namespace {

// 2021-05-04 03:02:01 UTC.
constexpr std::time_t kModified = 1620097321;
constexpr const char* kModifiedText = "Tue, 04 May 2021 03:02:01 GMT";

TEST(HttpDateTest, FormatsAndParsesTheThreeForms) {
  // The 999 ms must be cut off, not rounded: the text still ends in 03:02:01.
  auto time = std::chrono::system_clock::from_time_t(kModified) + std::chrono::milliseconds(999);
  EXPECT_EQ(FormatHttpDate(time), kModifiedText);
  EXPECT_EQ(FormatHttpDate(std::chrono::system_clock::from_time_t(0)),
            "Thu, 01 Jan 1970 00:00:00 GMT");
  auto expected = std::chrono::sys_seconds(std::chrono::seconds(kModified));
  for (const char* text :
       {kModifiedText, "Tuesday, 04-May-21 03:02:01 GMT", "Tue May  4 03:02:01 2021"}) {
    EXPECT_EQ(ParseHttpDate(text), expected) << text;
  }
  // The two-digit year needs a century: 70 is read as 1970, while 21 above is 2021.
  EXPECT_EQ(ParseHttpDate("Thursday, 01-Jan-70 00:00:00 GMT"),
            std::chrono::sys_seconds(std::chrono::seconds(0)));
  // Each text breaks one rule, such as a day the month lacks, hour 24, a one-digit day or a
  // trailing space.
  for (const char* text : {"", "Tue, 31 Feb 2021 03:02:01 GMT", "Tue, 04 May 2021 24:00:00 GMT",
                           "Tue, 4 May 2021 03:02:01 GMT", "Xyz, 04 May 2021 03:02:01 GMT",
                           "Tue, 04 May 2021 03:02:01 GMT ", "Tue Foo  4 03:02:01 2021"}) {
    EXPECT_EQ(ParseHttpDate(text), std::nullopt) << text;
  }
}

// The date of response heads is the current second, in the one format, on every thread.
TEST(HttpDateTest, TheCurrentDateIsNowToTheSecond) {
  using std::chrono::system_clock;
  // The text holds whole seconds, so the bounds are floored too: a start at 10.7 s would otherwise
  // lie after a date of 10 s.
  const auto before = std::chrono::floor<std::chrono::seconds>(system_clock::now());
  const std::string text = HttpDateNow();
  const auto after = std::chrono::floor<std::chrono::seconds>(system_clock::now());
  const std::optional<std::chrono::sys_seconds> now = ParseHttpDate(text);
  ASSERT_TRUE(now.has_value()) << text;
  EXPECT_LE(before, *now);
  EXPECT_LE(*now, after);
  EXPECT_EQ(FormatHttpDate(*now), text) << "formatted like every other date";
}

}  // namespace
}  // namespace app::web::http
