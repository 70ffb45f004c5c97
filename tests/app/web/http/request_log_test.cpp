/*
 * Pins down the text of the request log: the compact duration, the fixed columns of a line, its
 * query and error parts, its colours, and the client address. Entry supplies a plain successful
 * request, and each line test changes just the fields it is about before formatting.
 */
#include "app/web/http/request_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

namespace app::web::http {
namespace {

using namespace std::chrono_literals;

TEST(CompactDurationTest, MatchesTheCompactNotationInEveryUnit) {
  struct Case {
    std::chrono::nanoseconds duration;
    std::string text;
  };
  // Below a second the largest fitting unit is used and trailing zeros go: 1500 ns is 1.5µs. From
  // a minute up, smaller units stay even when zero, so 3601 s is 1h0m1s.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1000ns, "1µs"},
      {250000ns, "250µs"},
      {1500ns, "1.5µs"},
      {1500000ns, "1.5ms"},
      {1234567ns, "1.234567ms"},
      {1s, "1s"},
      {2250ms, "2.25s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {3601s, "1h0m1s"},
      {3600s + 1ns, "1h0m0.000000001s"},
      {-1500000ns, "-1.5ms"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatCompactDuration(c.duration), c.text) << c.duration.count();
  }
}

RequestLogEntry Entry() {
  // The time is the real clock, so a test can check the shape of the date but not its value.
  return {.time = std::chrono::system_clock::now(),
          .status = 200,
          .latency = 1500us,
          .client_address = "127.0.0.1",
          .method = "GET",
          .path = "/info",
          .query = "",
          .has_query = false,
          .errors = {},
          .colour = false};
}

TEST(RequestLogLineTest, HasFixedColumnsAndNoEscapesWhenNotATerminal) {
  std::string line = FormatRequestLogLine(Entry());
  // The duration is right-aligned in 13 characters and the address in 15: "1.5ms" gets 8 spaces of
  // padding after the separating one.
  std::regex shape(
      R"(^\[router\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \| 200 \|         1\.5ms \|       127\.0\.0\.1 \| GET      /info\n$)");
  EXPECT_TRUE(std::regex_match(line, shape)) << line;
}

TEST(RequestLogLineTest, AppendsQueryAndNumberedErrors) {
  RequestLogEntry entry = Entry();
  entry.status = 404;
  entry.has_query = true;
  entry.query = "a=1";
  entry.errors = {"image not found", "second"};
  std::string line = FormatRequestLogLine(entry);
  EXPECT_NE(line.find(" 404 | "), std::string::npos) << line;
  // Errors follow the finished line, one per line and numbered from 01.
  EXPECT_TRUE(line.ends_with("GET      /info?a=1\nError #01: image not found\nError #02: second\n"))
      << line;
}

TEST(RequestLogLineTest, EmptyQueryStillShowsTheQuestionMark) {
  RequestLogEntry entry = Entry();
  // The flag, not the query text, decides on the question mark, which keeps "/info?" distinct from
  // "/info".
  entry.has_query = true;
  EXPECT_TRUE(FormatRequestLogLine(entry).ends_with("/info?\n"));
}

TEST(RequestLogLineTest, DurationColumnCountsCharactersAndCutsLongDurationsToSeconds) {
  RequestLogEntry entry = Entry();
  entry.latency = 250us;  // "250µs" is 5 characters but 6 bytes
  // Padding by bytes would leave one space too few here.
  EXPECT_NE(FormatRequestLogLine(entry).find("|         250µs |"), std::string::npos);
  entry.latency = 61s + 500ms;
  // 61.5 s is cut to 1m1s; the half second is dropped, not rounded up.
  EXPECT_NE(FormatRequestLogLine(entry).find("|          1m1s |"), std::string::npos);
}

TEST(RequestLogLineTest, ColoursStatusAndMethodOnATerminal) {
  RequestLogEntry entry = Entry();
  entry.colour = true;
  std::string line = FormatRequestLogLine(entry);
  EXPECT_NE(line.find("\x1b[97;42m200\x1b[0m"), std::string::npos) << line;
  // The method is padded to 7 characters before the reset code, so the colour covers the padding
  // and the columns stay aligned.
  EXPECT_NE(line.find("\x1b[97;44mGET    \x1b[0m"), std::string::npos) << line;
}

TEST(ClientAddressTest, PrefersForwardedHeadersOverThePeer) {
  struct Case {
    std::vector<HeaderField> headers;
    std::string expected;
  };
  // The first entry of X-Forwarded-For wins, with its spaces trimmed; an empty one falls through
  // to X-Real-Ip, and without either the peer address is used. Header names match in any case.
  const Case cases[] = {
      {{}, "127.0.0.1"},
      {{{"X-Forwarded-For", " 10.0.0.7 , 10.0.0.8"}}, "10.0.0.7"},
      {{{"X-Forwarded-For", ""}, {"X-Real-Ip", "10.1.1.1"}}, "10.1.1.1"},
      {{{"x-real-ip", "10.1.1.2"}}, "10.1.1.2"},
      {{{"X-Forwarded-For", "10.0.0.9"}, {"X-Real-Ip", "10.1.1.1"}}, "10.0.0.9"},
  };
  for (const auto& c : cases) {
    Request request;
    request.peer_address = "127.0.0.1";
    request.headers = c.headers;
    EXPECT_EQ(ClientAddress(request), c.expected);
  }
}

}  // namespace
}  // namespace app::web::http
