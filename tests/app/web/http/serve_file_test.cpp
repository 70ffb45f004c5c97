/*
 * Checks how ServeFile turns a path and request headers into a status, headers and body. The
 * ServeFileTest fixture calls it directly on files with a fixed modification time, covering
 * content types, conditional requests, byte ranges, multipart bodies and open failures. The later
 * tests send raw requests through a real HttpServer: FileServer runs one shared instance on a
 * detached thread, and Connection reads its answers from a socket. There the byte counts on the
 * wire, connection reuse and memory use are checked as well.
 */
#include "app/web/http/serve_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/web/http/http_server.h"
#include "support/img_test_support.h"
#include "support/raw_http.h"

namespace app::web::http {
namespace {

using test_support::TempDir;

// 2021-05-04 03:02:01 UTC, with half a second that the HTTP dates drop.
constexpr std::time_t kModified = 1620097321;
// The same moment as kModified in the form HTTP headers use; the two must be changed together, as
// the conditional and If-Range cases compare against it.
constexpr const char* kModifiedText = "Tue, 04 May 2021 03:02:01 GMT";

// ASSERT macros need a function that returns void, which is why this is separate from Put. On
// failure just this helper returns; its caller goes on.
void WriteText(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  ASSERT_TRUE(out.good()) << path;
}

// Every byte of a response body: the file pieces read through small buffers so that reads
// straddle piece boundaries, or the in-memory body.
std::string BodyOf(const Response& response) {
  if (!response.file) return response.body;
  std::string all;
  FileBody::Cursor cursor;
  char buffer[7];
  // The cursor carries the position from one Read to the next, and a read of 0 bytes marks the end
  // of the body.
  for (;;) {
    auto got = response.file->Read(cursor, buffer);
    if (!got) {
      // ADD_FAILURE records the error without returning, so the bytes read so far can still be
      // handed back from this non-void function.
      ADD_FAILURE() << got.error().Text();
      return all;
    }
    if (*got == 0) break;
    all.append(buffer, *got);
  }
  // The sum of the pieces must equal Size(), otherwise an announced length would disagree with the
  // bytes delivered.
  EXPECT_EQ(all.size(), response.file->Size());
  return all;
}

// 1000 bytes that differ from their neighbours, with a NUL so that they sniff as binary.
std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  // The i / 251 term keeps the pattern from repeating every 256 bytes. Byte 0 is 0, and byte 256
  // is (1792 + 1) % 256 = 1, so a range read from an offset that is 256 too high or too low shows
  // up in a comparison.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) % 256);
  return bytes;
}

// Runs ServeFile on a hand-made context, with neither router nor server in between, so a test sees
// the response just as the function leaves it.
class ServeFileTest : public ::testing::Test {
 protected:
  // Writes `name` in the temporary folder with the fixed modification time.
  std::string Put(const std::string& name, const std::string& bytes) {
    std::string path = dir_.File(name);
    WriteText(path, bytes);
    auto modified =
        std::chrono::sys_seconds(std::chrono::seconds(kModified)) + std::chrono::milliseconds(500);
    // Set after the write, because writing would move the modification time to now.
    // last_write_time takes file_clock time, hence the conversion from system time.
    std::filesystem::last_write_time(path, std::chrono::file_clock::from_sys(modified));
    return path;
  }

  Response Serve(const std::string& path, std::vector<HeaderField> headers = {}) {
    // Starts from a blank request so that headers of an earlier call in the same test don't leak
    // into this one.
    request_ = Request{};
    request_.method = "GET";
    request_.target = "/file";
    request_.path = "/file";
    request_.headers = std::move(headers);
    RouteContext context{.request = request_, .params = {}, .response = {}, .errors = {}};
    ServeFile(context, path);
    return std::move(context.response);
  }

  TempDir dir_;
  Request request_;
};

TEST_F(ServeFileTest, ContentTypeComesFromTheExtensionElseFromTheFirstBytes) {
  std::string png = "\x89PNG\r\n\x1A\n" + std::string(40, '\0');
  // The NUL sits at offset 512, the first byte beyond those that are examined, so the content
  // still counts as text.
  std::string text_then_binary = std::string(512, 'a') + std::string(1, '\0');
  // Literals with a NUL inside are given an explicit length, such as 16 for the webp header (RIFF,
  // four size bytes, WEBP, "VP8 "); without it the string would end at the first NUL.
  struct Case {
    const char* name;
    std::string bytes;
    const char* type;
  } cases[] = {
      {"photo.png", "plain text", "image/png"},  // the extension wins over the content
      {"photo.JPG", "plain text", "image/jpeg"},
      {"anim.gif", "", "image/gif"},
      {"pic.webp", "", "image/webp"},
      {"thumbnail", png, "image/png"},  // a thumbnail file has no extension
      {"jpeg", std::string("\xFF\xD8\xFF\xE0") + std::string(20, '\0'), "image/jpeg"},
      {"gif", std::string("GIF89a") + std::string(20, '\0'), "image/gif"},
      {"webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16) + std::string(20, '\0'), "image/webp"},
      {"bmp", std::string("BM") + std::string(30, '\0'), "image/bmp"},
      {"notes.unknown", "hello\nworld\n", "text/plain; charset=utf-8"},
      {"page", "  <html><body>x</body></html>", "text/html; charset=utf-8"},
      {"empty", "", "text/plain; charset=utf-8"},
      {"binary", std::string("\x01\x02\x03\xFF", 4), "application/octet-stream"},
      {"late-binary", text_then_binary, "text/plain; charset=utf-8"},  // only 512 bytes count
  };
  for (const Case& c : cases) {
    Response response = Serve(Put(c.name, c.bytes));
    EXPECT_EQ(response.status, 200) << c.name;
    EXPECT_EQ(response.Header("Content-Type"), c.type) << c.name;
    EXPECT_EQ(BodyOf(response), c.bytes) << c.name;
  }
}

TEST_F(ServeFileTest, WholeFileCarriesLastModifiedAndAcceptRanges) {
  std::string bytes = Pattern(1000);
  Response response = Serve(Put("data", bytes));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.Header("Last-Modified"), kModifiedText);
  EXPECT_EQ(response.Header("Accept-Ranges"), "bytes");
  // The name has no extension and the pattern starts with a NUL byte, so the type is found from
  // the content and is binary.
  EXPECT_EQ(response.Header("Content-Type"), "application/octet-stream");
  ASSERT_NE(response.file, nullptr);
  EXPECT_EQ(BodyOf(response), bytes);
}

TEST_F(ServeFileTest, ConditionalRequestsAreJudgedByTheModificationTime) {
  std::string path = Put("data.bin", Pattern(1000));
  // Rows rely on these rules: a date equal to or later than the modification time gives 304 for
  // If-Modified-Since, and an earlier one gives 412 for If-Unmodified-Since. All three HTTP date
  // forms are accepted, while a value that is no valid HTTP date is ignored, as with PST in place
  // of GMT. In the last row If-Match passes with "*", so the old date that would give 412 on its
  // own is not consulted.
  struct Case {
    std::vector<HeaderField> headers;
    int status;
  } cases[] = {
      {{{"If-Modified-Since", kModifiedText}}, 304},  // the half second is not counted
      {{{"If-Modified-Since", "Tue, 04 May 2021 03:02:02 GMT"}}, 304},
      {{{"If-Modified-Since", "Tue, 04 May 2021 03:02:00 GMT"}}, 200},
      {{{"If-Modified-Since", "Tuesday, 04-May-21 03:02:01 GMT"}}, 304},
      {{{"If-Modified-Since", "Tue May  4 03:02:01 2021"}}, 304},
      {{{"If-Modified-Since", "yesterday"}}, 200},
      {{{"If-Modified-Since", "Tue, 04 May 2021 03:02:01 PST"}}, 200},
      {{{"If-Unmodified-Since", "Tue, 04 May 2021 03:02:00 GMT"}}, 412},
      {{{"If-Unmodified-Since", kModifiedText}}, 200},
      {{{"If-Unmodified-Since", "garbage"}}, 200},
      {{{"If-None-Match", "*"}}, 304},
      // An entity tag that can't match wins over the date.
      {{{"If-None-Match", "\"abc\""}, {"If-Modified-Since", kModifiedText}}, 200},
      {{{"If-Match", "\"abc\""}}, 412},
      {{{"If-Match", "*"}, {"If-Unmodified-Since", "Tue, 04 May 2021 03:02:00 GMT"}}, 200},
  };
  for (const Case& c : cases) {
    Response response = Serve(path, c.headers);
    std::string label = c.headers.front().name + ": " + c.headers.front().value;
    EXPECT_EQ(response.status, c.status) << label;
    // A 200 must bring all 1000 bytes; the checks below are for 304 and 412, which carry no body
    // and no Content-Type but still name the modification time.
    if (c.status == 200) {
      EXPECT_EQ(BodyOf(response).size(), 1000u) << label;
      continue;
    }
    EXPECT_EQ(response.file, nullptr) << label;
    EXPECT_EQ(response.body, "") << label;
    EXPECT_EQ(response.Header("Content-Type"), "") << label;
    EXPECT_EQ(response.Header("Last-Modified"), kModifiedText) << label;
  }
}

TEST_F(ServeFileTest, IfRangeSendsThePartOnlyWhenTheDateMatches) {
  std::string bytes = Pattern(1000);
  std::string path = Put("data", bytes);
  // If-Range asks for equality, unlike If-Modified-Since: a date one second later than the file's
  // is also a mismatch. A mismatch is no error; the Range header is dropped and the whole file
  // sent with 200.
  struct Case {
    const char* if_range;
    int status;
    std::size_t size;
  } cases[] = {
      {kModifiedText, 206, 10},
      {"Tue, 04 May 2021 03:02:02 GMT", 200, 1000},  // later, but not the same: whole file
      {"Tue, 04 May 2021 03:02:00 GMT", 200, 1000},
      {"\"some-etag\"", 200, 1000},
      {"not a date", 200, 1000},
  };
  for (const Case& c : cases) {
    Response response = Serve(path, {{"Range", "bytes=0-9"}, {"If-Range", c.if_range}});
    EXPECT_EQ(response.status, c.status) << c.if_range;
    // For the 200 rows size is 1000, so the substring is the whole pattern.
    EXPECT_EQ(BodyOf(response), bytes.substr(0, c.size)) << c.if_range;
  }
}

TEST_F(ServeFileTest, SingleRangesAnswer206WithTheirBytes) {
  std::string bytes = Pattern(1000);
  std::string path = Put("data", bytes);
  // A suffix range counts from the end: -500 of 1000 bytes starts at 1000 - 500 = 500. An end past
  // the file is cut to 999, so 990-5000 yields 10 bytes, and a suffix longer than the file yields
  // all of it, still as 206. When a list keeps one usable range, the answer is a plain 206 and not
  // a multipart body.
  struct Case {
    const char* range;
    const char* content_range;
    std::size_t start;
    std::size_t length;
  } cases[] = {
      {"bytes=0-99", "bytes 0-99/1000", 0, 100},
      {"bytes=-500", "bytes 500-999/1000", 500, 500},
      {"bytes=100-", "bytes 100-999/1000", 100, 900},
      {"bytes=990-5000", "bytes 990-999/1000", 990, 10},
      {"bytes=-5000", "bytes 0-999/1000", 0, 1000},
      {"bytes= 5 - 5 ", "bytes 5-5/1000", 5, 1},
      {"bytes=2000-3000, 7-8", "bytes 7-8/1000", 7, 2},  // the range past the end is dropped
  };
  for (const Case& c : cases) {
    Response response = Serve(path, {{"Range", c.range}});
    EXPECT_EQ(response.status, 206) << c.range;
    EXPECT_EQ(response.Header("Content-Range"), c.content_range) << c.range;
    EXPECT_EQ(response.Header("Content-Type"), "application/octet-stream") << c.range;
    EXPECT_EQ(BodyOf(response), bytes.substr(c.start, c.length)) << c.range;
  }
}

TEST_F(ServeFileTest, UnsatisfiableRangesAnswer416WithTheSize) {
  std::string path = Put("data", Pattern(1000));
  // Valid positions are 0 to 999, so a range that starts at 1000 has nothing to send, and -0 asks
  // for the last zero bytes. The status is 416 for a list just when none of its ranges can be met.
  for (const char* range :
       {"bytes=1000-", "bytes=5000-6000", "bytes=-0", "bytes=1000-1000, 2000-"}) {
    Response response = Serve(path, {{"Range", range}});
    EXPECT_EQ(response.status, 416) << range;
    EXPECT_EQ(response.Header("Content-Range"), "bytes */1000") << range;
    EXPECT_EQ(response.file, nullptr) << range;
  }
  // An empty file has no first byte, so even a range starting at 0 cannot be met.
  Response empty = Serve(Put("empty", ""), {{"Range", "bytes=0-"}});
  EXPECT_EQ(empty.status, 416);
  EXPECT_EQ(empty.Header("Content-Range"), "bytes */0");
}

TEST_F(ServeFileTest, MalformedOrOversizedRangesGetTheWholeFile) {
  std::string bytes = Pattern(1000);
  std::string path = Put("data", bytes);
  // A header that does not parse is ignored instead of refused: another unit, an end before the
  // start, a sign, no dash, or a number too large for 64 bits. The last entry is well formed, but
  // its ranges add up to 2000 bytes, more than the 1000 of the file, so the whole file is sent.
  for (const char* range :
       {"bytes=abc", "items=0-5", "bytes=5-1", "bytes=0-5;x", "bytes=+1-2", "bytes=--5", "0-5",
        "bytes=1", "bytes=99999999999999999999-", "bytes=0-999,0-999"}) {
    Response response = Serve(path, {{"Range", range}});
    EXPECT_EQ(response.status, 200) << range;
    EXPECT_EQ(response.Header("Content-Range"), "") << range;
    EXPECT_EQ(BodyOf(response), bytes) << range;
  }
}

TEST_F(ServeFileTest, SeveralRangesComeAsMultipartByteranges) {
  std::string bytes = Pattern(1000);
  // The .png name decides the type of each part, although the bytes are no PNG; the type of the
  // whole response is the multipart one.
  std::string path = Put("data.png", bytes);
  Response response = Serve(path, {{"Range", "bytes=0-9, 500-519,-5"}});
  ASSERT_EQ(response.status, 206);
  std::string_view type = response.Header("Content-Type");
  constexpr std::string_view kPrefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(type.starts_with(kPrefix)) << type;
  // The boundary is read from the header, since the test assumes no fixed value for it.
  std::string boundary(type.substr(kPrefix.size()));
  ASSERT_FALSE(boundary.empty());
  // Each part states its own range, so the response as a whole must not have one.
  EXPECT_EQ(response.Header("Content-Range"), "");

  // Parse the body part by part: delimiter, headers, blank line, data.
  std::string body = BodyOf(response);
  struct Part {
    const char* content_range;
    std::size_t start;
    std::size_t length;
  } parts[] = {
      {"bytes 0-9/1000", 0, 10}, {"bytes 500-519/1000", 500, 20}, {"bytes 995-999/1000", 995, 5}};
  // Offset of the next unread body byte. It moves past each delimiter, header block and data run,
  // so a stray byte anywhere breaks the next comparison.
  std::size_t at = 0;
  for (std::size_t i = 0; i < std::size(parts); ++i) {
    // The line break before a delimiter belongs to the delimiter and not to the data before it;
    // the first part has nothing in front and starts directly with the dashes.
    std::string delimiter = (i == 0 ? "" : "\r\n") + std::string("--") + boundary + "\r\n";
    ASSERT_EQ(body.compare(at, delimiter.size(), delimiter), 0) << "part " << i << ": " << body;
    at += delimiter.size();
    std::size_t blank = body.find("\r\n\r\n", at);
    ASSERT_NE(blank, std::string::npos);
    // blank points at the line break ending the last header, so blank + 2 keeps that break in the
    // header block. The data begins at blank + 4, after the empty line.
    std::string headers = body.substr(at, blank + 2 - at);
    EXPECT_EQ(headers, std::string("Content-Range: ") + parts[i].content_range +
                           "\r\nContent-Type: image/png\r\n");
    at = blank + 4;
    EXPECT_EQ(body.substr(at, parts[i].length), bytes.substr(parts[i].start, parts[i].length));
    at += parts[i].length;
  }
  // The closing delimiter has two more dashes, and comparing the whole rest proves that nothing
  // follows it.
  EXPECT_EQ(body.substr(at), "\r\n--" + boundary + "--\r\n");
}

TEST_F(ServeFileTest, OpenFailuresGetTheirPlainTextAnswers) {
  std::string file = Put("file", "x");
  std::string loop_a = dir_.File("loop-a");
  std::string loop_b = dir_.File("loop-b");
  // The two links point at each other, so resolving either one goes round until the system gives
  // up with ELOOP.
  ASSERT_EQ(::symlink(loop_b.c_str(), loop_a.c_str()), 0);
  ASSERT_EQ(::symlink(loop_a.c_str(), loop_b.c_str()), 0);
  struct Case {
    std::string path;
    int status;
    const char* body;
  } cases[] = {
      {dir_.File("missing"), 404, "404 page not found\n"},
      {file + "/below-a-file", 404, "404 page not found\n"},
      {dir_.path().string(), 404, "404 page not found\n"},  // a folder is not sent
      {loop_a, 500, "500 Internal Server Error\n"},         // ELOOP
  };
  for (const Case& c : cases) {
    // Both headers would change the answer for a readable file, the date alone giving 304. Sending
    // them here shows that a failed open is answered before they count.
    Response response =
        Serve(c.path, {{"Range", "bytes=0-0"}, {"If-Modified-Since", kModifiedText}});
    EXPECT_EQ(response.status, c.status) << c.path;
    EXPECT_EQ(response.body, c.body) << c.path;
    EXPECT_EQ(response.file, nullptr) << c.path;
    EXPECT_EQ(response.Header("Content-Type"), "text/plain; charset=utf-8") << c.path;
  }
}

// Root reads any file, so the unreadable case runs in a child that gives up root first.
TEST_F(ServeFileTest, UnreadableFileGets403) {
  std::string path = Put("secret", "x");
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  // The block runs in a child process, so the parent keeps its privileges. The group is given up
  // before the user, because after setuid the process may no longer be allowed to change it. Exit
  // code 2 means the privileges could not be dropped, 1 a wrong answer and 0 success. std::_Exit
  // skips the exit handlers the child inherited from the parent.
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(2);
        Response response = Serve(path);
        std::fprintf(stderr, "status %d body [%s]\n", response.status, response.body.c_str());
        bool ok = response.status == 403 && response.body == "403 Forbidden\n" &&
                  response.Header("Content-Type") == "text/plain; charset=utf-8";
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "status 403");
}

TEST_F(ServeFileTest, FileBodyFailsWhenTheFileShrinksUnderIt) {
  std::string path = Put("data", Pattern(1000));
  Response response = Serve(path);
  ASSERT_NE(response.file, nullptr);
  // The response was made while the file had 1000 bytes, so it still promises that size when the
  // file is cut to 100.
  ASSERT_EQ(::truncate(path.c_str(), 100), 0);
  FileBody::Cursor cursor;
  std::vector<char> buffer(4096);
  auto first = response.file->Read(cursor, buffer);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, 100u);
  // The remaining 100 bytes come first; then Read must report an error. A result of 0 would look
  // like a normal end and leave the body 900 bytes short.
  auto second = response.file->Read(cursor, buffer);
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().Text().find("file shrank"), std::string_view::npos);
}

// --- through the real HTTP server: the streamed body on the wire ---

// Serves GET /file/:name from one folder on a loopback port for the rest of the test run.
class FileServer {
 public:
  // The first call builds the server and later calls share it, so tests must use file names that
  // don't disturb one another.
  static FileServer& Get() {
    // Lives until the process ends, as the server does; its folder goes at exit.
    static FileServer* server = [] {
      auto* made = new FileServer();
      // atexit takes a plain function, so the lambda cannot capture and reads this static instead.
      // The string is built before the handler is registered; exit work runs in reverse order, so
      // the handler still finds it alive.
      static std::string folder = made->dir_.path().string();
      std::atexit([] {
        std::error_code ec;
        // The error_code overload reports a failed removal without throwing, which during exit
        // would end the process.
        std::filesystem::remove_all(folder, ec);
      });
      return made;
    }();
    return *server;
  }
  int port() const { return port_; }
  std::string File(std::string_view name) const { return dir_.File(name); }

 private:
  FileServer() : router_(false) {
    // Off the io threads, as the image route: the body then goes out with sendfile, its
    // windows read ahead on the file pool.
    router_.Handle(
        "GET", "/file/:name", "file",
        [this](RouteContext& context) { ServeFile(context, dir_.File(context.Param("name"))); },
        RouteRuns::kOffLoop);
    // The port is settled and the route registered before the thread starts, so the constructor
    // changes nothing that the running server reads.
    port_ = test_support::FreeLoopbackPort();
    // The detached thread keeps using this object, which holds because Get never deletes it. Serve
    // hands back the reason when it ends, and that is printed.
    std::thread([this] {
      std::string failure = server_.Serve("127.0.0.1:" + std::to_string(port_));
      std::fprintf(stderr, "file server ended: %s\n", failure.c_str());
    }).detach();
  }

  TempDir dir_;
  HttpRouter router_;
  rpc::Server rpc_;
  // Takes router_ and rpc_, so it must stay declared below them: members are built in the order of
  // declaration.
  HttpServer server_{router_, rpc_};
  int port_ = 0;
};

// One client connection with blocking reads.
class Connection {
 public:
  // The connection may fail and leave a negative descriptor, so a test asserts ok() before it
  // sends.
  explicit Connection(int port) : fd_(test_support::ConnectLoopback(port)) {}
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  void Send(const std::string& text) {
    // MSG_NOSIGNAL turns a connection closed by the server into a failed assertion; without it
    // SIGPIPE would end the test process. The requests are short, and one send is expected to take
    // the whole text.
    ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
  }

  // Reads up to the blank line after the header block; returns the head, keeps any body bytes.
  std::string ReadHead() {
    for (;;) {
      // Looks in the kept bytes before reading the socket, as an earlier recv may already have
      // brought this head in. With nothing left to read the result is an empty string.
      std::size_t end = pending_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string head = pending_.substr(0, end + 4);
        pending_.erase(0, end + 4);
        return head;
      }
      if (!Fill()) return {};
    }
  }

  // Reads `size` body bytes, handing each piece to `sink` (so nothing needs to be kept).
  template <class Sink>
  bool ReadBody(std::uint64_t size, Sink sink) {
    while (size > 0) {
      if (pending_.empty() && !Fill()) return false;
      // Takes no more than the body still lacks, so bytes of a following response stay in pending_
      // for the next ReadHead.
      std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(size, pending_.size()));
      // The piece is a view into pending_ and is valid just during this call, because the erase
      // below invalidates it. A sink that needs the bytes later must copy them.
      sink(std::string_view(pending_).substr(0, take));
      pending_.erase(0, take);
      size -= take;
    }
    return true;
  }

 private:
  bool Fill() {
    char buffer[65536];
    ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    // 0 means that the server closed the connection and a negative value is an error; callers
    // treat both as the end.
    if (got <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(got));
    return true;
  }

  int fd_ = -1;
  std::string pending_;
};

std::string HeaderValue(const std::string& head, std::string_view name) {
  // The leading line break ties the name to the start of a line, so Range is not found inside
  // Content-Range. The match is case-sensitive, and a header that is absent gives the same empty
  // string as one without a value.
  std::string key = "\r\n" + std::string(name) + ": ";
  std::size_t at = head.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  return head.substr(at, head.find("\r\n", at) - at);
}

// Each extra header must bring its own line break, since the one added at the end is the empty
// line that closes the head.
std::string Get(std::string_view name, std::string_view extra_headers = "") {
  return "GET /file/" + std::string(name) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
         std::string(extra_headers) + "\r\n";
}

TEST(ServeFileOverHttpTest, StreamedBodiesKeepTheConnectionAlive) {
  FileServer& server = FileServer::Get();
  std::string bytes = Pattern(200'000);  // several chunks
  WriteText(server.File("data.bin"), bytes);
  Connection connection(server.port());
  ASSERT_TRUE(connection.ok());

  // All steps share one connection, so a body longer or shorter than its Content-Length would
  // spoil the next head. The file keeps its real modification time here, hence a date far in the
  // future to get the 304.
  struct Step {
    std::string request;
    const char* status_line;
    std::string body;
  } steps[] = {
      {Get("data.bin"), "HTTP/1.1 200 OK", bytes},
      {Get("data.bin", "Range: bytes=199990-\r\n"), "HTTP/1.1 206 Partial Content",
       bytes.substr(199'990)},
      {Get("missing"), "HTTP/1.1 404 Not Found", "404 page not found\n"},
      {Get("data.bin", "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n"),
       "HTTP/1.1 304 Not Modified", ""},
      {Get("data.bin", "Range: bytes=-1\r\n"), "HTTP/1.1 206 Partial Content",
       bytes.substr(199'999)},
  };
  for (const Step& step : steps) {
    connection.Send(step.request);
    std::string head = connection.ReadHead();
    ASSERT_TRUE(head.starts_with(step.status_line)) << head;
    EXPECT_EQ(HeaderValue(head, "Connection"), "") << head;  // keep-alive is the default
    std::string length = HeaderValue(head, "Content-Length");
    bool not_modified = head.starts_with("HTTP/1.1 304");
    // A 304 is expected without Content-Length. Its body is empty, so the read below asks for 0
    // bytes and returns at once instead of waiting.
    ASSERT_EQ(length, not_modified ? "" : std::to_string(step.body.size())) << head;
    std::string body;
    ASSERT_TRUE(
        connection.ReadBody(step.body.size(), [&](std::string_view piece) { body += piece; }));
    // A plain comparison keeps up to 200,000 binary bytes out of the failure message.
    EXPECT_TRUE(body == step.body) << "body of " << step.request;
  }
}

TEST(ServeFileOverHttpTest, MultipartBodyOnTheWireMatchesItsLength) {
  FileServer& server = FileServer::Get();
  std::string bytes = Pattern(1000);
  WriteText(server.File("small.bin"), bytes);
  Connection connection(server.port());
  ASSERT_TRUE(connection.ok());
  connection.Send(Get("small.bin", "Range: bytes=0-1,10-11\r\n"));
  std::string head = connection.ReadHead();
  ASSERT_TRUE(head.starts_with("HTTP/1.1 206 ")) << head;
  std::string type = HeaderValue(head, "Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << head;
  std::string boundary = type.substr(type.find('=') + 1);
  std::string body;
  // Reads exactly the announced length, so the closing delimiter checked below proves that the
  // length covers the whole multipart body.
  ASSERT_TRUE(connection.ReadBody(std::stoull(HeaderValue(head, "Content-Length")),
                                  [&](std::string_view piece) { body += piece; }));
  EXPECT_TRUE(body.ends_with("\r\n--" + boundary + "--\r\n")) << body;
  EXPECT_NE(body.find("Content-Range: bytes 10-11/1000\r\n"), std::string::npos) << body;
  // The connection still answers after the multipart body.
  connection.Send(Get("small.bin", "Range: bytes=0-0\r\n"));
  EXPECT_TRUE(connection.ReadHead().starts_with("HTTP/1.1 206 "));
}

long ResidentBytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  long size = 0;
  long resident = 0;
  // The second field of statm is the number of resident pages, turned into bytes below. When the
  // file cannot be opened or parsed the result is 0.
  if (statm == nullptr || std::fscanf(statm, "%ld %ld", &size, &resident) != 2) resident = 0;
  if (statm != nullptr) std::fclose(statm);
  return resident * ::sysconf(_SC_PAGESIZE);
}

// A 64 MiB file must pass through without the process growing by anything near its size.
TEST(ServeFileOverHttpTest, LargeFileIsStreamedWithFlatMemory) {
  FileServer& server = FileServer::Get();
  constexpr std::uint64_t kSize = 64ull << 20;
  std::string path = server.File("large.bin");
  {
    // Sparse apart from markers at both ends: quick to make, and every byte still gets read.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "BEGIN", 5, 0), 5);
    // Writing the last 4 bytes at kSize - 4 also sets the file size to 64 MiB; the gap in between
    // reads as zeros.
    ASSERT_EQ(::pwrite(fd, "END!", 4, kSize - 4), 4);
    ::close(fd);
  }
  Connection connection(server.port());
  ASSERT_TRUE(connection.ok());
  connection.Send(Get("large.bin"));
  std::string head = connection.ReadHead();
  ASSERT_TRUE(head.starts_with("HTTP/1.1 200 OK")) << head;
  ASSERT_EQ(HeaderValue(head, "Content-Length"), std::to_string(kSize));

  // Server and client share this process, so the figure covers both. It is taken after the head
  // arrived, which leaves the cost of connecting out of the growth.
  long before = ResidentBytes();
  long peak = before;
  std::uint64_t received = 0;
  std::uint64_t next_sample = 0;
  std::string first;
  std::string last;
  ASSERT_TRUE(connection.ReadBody(kSize, [&](std::string_view piece) {
    // The marker may be split over several pieces, so bytes are collected until there are 5.
    if (first.size() < 5) first.append(piece.substr(0, 5 - first.size()));
    received += piece.size();
    // Keeps the last 4 bytes seen, even across pieces: with two zero bytes and "EN" held and a
    // piece "D!", the six bytes are trimmed to "END!".
    last.append(piece.substr(piece.size() > 4 ? piece.size() - 4 : 0));
    last.erase(0, last.size() > 4 ? last.size() - 4 : 0);
    // Samples about once per MiB received, which avoids opening the statm file for each piece.
    if (received >= next_sample) {
      peak = std::max(peak, ResidentBytes());
      next_sample += 1 << 20;
    }
  }));
  EXPECT_EQ(received, kSize);
  EXPECT_EQ(first, "BEGIN");
  EXPECT_EQ(last, "END!");
  // The limit is 16 MiB, a quarter of the file, so holding the whole body in memory would fail
  // while ordinary buffers fit.
  EXPECT_LT(peak - before, 16l << 20) << "resident memory grew while streaming";
  ::unlink(path.c_str());
}

}  // namespace
}  // namespace app::web::http
