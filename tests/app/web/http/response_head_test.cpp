/*
 * Compares whole response heads, byte for byte, with the expected text, for bodies of known length
 * and for chunked ones. The Date line changes with the clock, so WithoutDate checks that it parses
 * and removes it before the comparison.
 */
#include "app/web/http/response_head.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/web/http/http_date.h"

namespace app::web::http {
namespace {

// The head with its Date line cut out (checked apart: it is the current second).
std::string WithoutDate(const std::string& head) {
  const std::size_t at = head.find("\r\nDate: ");
  if (at == std::string::npos) return head;
  // The search starts past the line break in front of Date, or it would find that one again. The
  // break after the date is kept and joins the two halves.
  const std::size_t end = head.find("\r\n", at + 2);
  const std::string date = head.substr(at + 8, end - at - 8);
  EXPECT_TRUE(ParseHttpDate(date).has_value()) << date;
  return head.substr(0, at) + head.substr(end);
}

TEST(ResponseHeadTest, PlainHeadsCarryTheFieldsThenDateConnectionAndLength) {
  const std::vector<HeaderField> fields = {{"Content-Type", "text/plain"}, {"X-One", "1"}};
  // A size of 0 still writes "Content-Length: 0" for the 404, but a 304 gets no length at all. The
  // dropped framing fields are matched in any case, as "DATE" and "content-length" show.
  struct Case {
    const char* name;
    int status;
    std::vector<HeaderField> fields;
    bool keep_alive;
    std::uint64_t size;
    const char* head;
  } cases[] = {
      {"kept alive", 200, fields, true, 12,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-One: 1\r\nContent-Length: 12\r\n\r\n"},
      {"closing", 404, fields, false, 0,
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nX-One: 1\r\nConnection: close\r\n"
       "Content-Length: 0\r\n\r\n"},
      {"a 304 has no length",
       304,
       {{"Last-Modified", "x"}},
       true,
       0,
       "HTTP/1.1 304 Not Modified\r\nLast-Modified: x\r\n\r\n"},
      // The framing is the writer's: a handler's own fields of these names would contradict it.
      {"the handler's framing fields are dropped",
       206,
       {{"content-length", "1"},
        {"DATE", "yesterday"},
        {"Transfer-Encoding", "chunked"},
        {"connection", "keep-alive"},
        {"Content-Range", "bytes 0-4/10"}},
       true,
       5,
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-4/10\r\nContent-Length: 5\r\n\r\n"},
  };
  for (const Case& c : cases) {
    const std::string head = PlainHead(c.status, c.fields, c.keep_alive, c.size);
    // WithoutDate returns a head that lacks a Date unchanged, so the comparison below would not
    // notice a missing one.
    EXPECT_NE(head.find("\r\nDate: "), std::string::npos) << c.name << ":\n" << head;
    EXPECT_EQ(WithoutDate(head), c.head) << c.name;
  }
}

TEST(ResponseHeadTest, ChunkedHeadsAndChunks) {
  ResponseHead head(200);
  head.Add("Content-Type", "application/grpc-web+proto");
  // Finish is called on an rvalue and uses the head up; it must not be used afterwards.
  EXPECT_EQ(WithoutDate(std::move(head).Finish(false, BodyFraming::Chunked())),
            "HTTP/1.1 200 OK\r\nContent-Type: application/grpc-web+proto\r\nConnection: close\r\n"
            "Transfer-Encoding: chunked\r\n\r\n");
  EXPECT_EQ(Chunk("abc"), "3\r\nabc\r\n");
  // The chunk size is lower-case hexadecimal and counts the data without its line breaks: 255
  // bytes give "ff".
  EXPECT_EQ(Chunk(std::string(255, 'x')), "ff\r\n" + std::string(255, 'x') + "\r\n");
}

}  // namespace
}  // namespace app::web::http
