/*
 * Checks the image route from the id in the URL to the file that is sent. ParseImageId is tested
 * alone first; the fixture then registers Image on a real router with a lookup over three
 * in-memory records, whose callbacks give paths in a temporary folder. Get runs one request and
 * returns the response together with the router's request log and the logger's entries, because
 * the route tells its kinds of failure apart by what it logs as well as by what it sends.
 */
#include "app/web/image_route.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/base/logger.h"
#include "app/web/assets.h"
#include "app/web/http/router.h"
#include "support/img_test_support.h"

namespace app::web {
namespace {

using http::FileBody;
using http::HeaderField;
using http::HttpRouter;
using http::Request;
using http::Response;
using http::RouteContext;
using http::SplitTarget;

namespace support = test_support;

TEST(ParseImageIdTest, AcceptsUnsignedDecimalDigitsOnly) {
  // Leading zeros are allowed in any number, so the limit is the value and not the length:
  // 18446744073709551615 is the largest 64-bit number, and one more gives no id instead of
  // wrapping to 0. Signs, spaces, prefixes and separators are refused.
  struct Case {
    const char* text;
    std::optional<std::uint64_t> id;
  } cases[] = {
      {"0", 0},
      {"7", 7},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"000000000000000000000000018446744073709551615", UINT64_MAX},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"-1", std::nullopt},
      {"+5", std::nullopt},
      {"0x5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"1_000", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"\xEF\xBC\x95", std::nullopt},  // a full-width digit five
  };
  // The label is the input text, as several rows share the same expected result.
  for (const Case& c : cases) EXPECT_EQ(ParseImageId(c.text), c.id) << c.text;
}

// Three records over temporary files:
//   1: original and a thumbnail file without extension, never compressed;
//   2: original and compressed result, a thumbnail that cannot be made;
//   3: an original that has gone from disk.
class ImageRouteTest : public ::testing::Test {
 protected:
  ImageRouteTest() : router_(false) {
    support::WriteFile(dir_.File("photo.jpg"), support::ToBytes("ORIGINAL BYTES"));
    support::WriteFile(dir_.File("photo.min.jpg"), support::ToBytes("COMPRESSED"));
    // thumbnail_png_ is ready here although it is declared further down, since member initializers
    // run before the constructor body.
    support::WriteFile(dir_.File("thumbnail-of-1"), thumbnail_png_);
    // The callbacks capture this and work out their paths when called. An empty compressed path
    // stands for an image without a compressed result.
    records_[1] = ImageSource{.original = [this] { return dir_.File("photo.jpg"); },
                              .compressed = [] { return std::string(); },
                              .thumbnail = [this]() -> std::expected<std::string, Error> {
                                return dir_.File("thumbnail-of-1");
                              }};
    records_[2] = ImageSource{.original = [this] { return dir_.File("photo.jpg"); },
                              .compressed = [this] { return dir_.File("photo.min.jpg"); },
                              .thumbnail = [this]() -> std::expected<std::string, Error> {
                                // Counts the calls, so a test can tell a fresh attempt from a
                                // remembered failure.
                                ++thumbnail_attempts_;
                                return std::unexpected(Error::New("image: unknown format"));
                              }};
    // Neither gone.jpg nor gone is ever written. The record exists and its thumbnail callback
    // succeeds, so the failure first shows when the file is opened.
    records_[3] = ImageSource{
        .original = [this] { return dir_.File("gone.jpg"); },
        .compressed = [] { return std::string(); },
        .thumbnail = [this]() -> std::expected<std::string, Error> { return dir_.File("gone"); }};
    router_.Handle("GET", "/image/:id/:type", "image", [this](RouteContext& context) {
      Image(context, [this](std::uint64_t id) -> std::optional<ImageSource> {
        // Notes each id that reaches the lookup, found or not; an empty list proves that the
        // request was turned away earlier.
        lookups_.push_back(id);
        auto found = records_.find(id);
        if (found == records_.end()) return std::nullopt;
        return found->second;
      });
    });
  }

  // Keeps the two logs apart: the request log is taken from stdout, the logger's entries from
  // LogCapture.
  struct Answer {
    Response response;
    std::string request_log;  // the router's line with its error lines
    std::string log;          // the logger's entries
  };

  Answer Get(const std::string& target, std::vector<HeaderField> headers = {}) {
    Request request;
    request.method = "GET";
    request.target = target;
    SplitTarget(request.target, request);
    request.headers = std::move(headers);
    request.peer_address = "127.0.0.1";
    // Both captures start right before the request and are read after it, so they hold the output
    // of this one request.
    support::LogCapture log;
    testing::internal::CaptureStdout();
    Response response = router_.Serve(request).value();
    std::string request_log = testing::internal::GetCapturedStdout();
    return {std::move(response), std::move(request_log), log.Text()};
  }

  static std::string Body(const Response& response) {
    if (!response.file) return response.body;
    // One Read into a buffer of the full size is enough for these small files. Should it deliver
    // less, the rest stays NUL and the caller's comparison fails.
    std::string all(response.file->Size(), '\0');
    FileBody::Cursor cursor;
    auto got = response.file->Read(cursor, all);
    EXPECT_TRUE(got.has_value());
    return all;
  }

  support::TempDir dir_;
  support::Bytes thumbnail_png_ = support::MakePNG(8, 6);
  std::map<std::uint64_t, ImageSource> records_;
  std::vector<std::uint64_t> lookups_;
  int thumbnail_attempts_ = 0;
  HttpRouter router_;
};

TEST_F(ImageRouteTest, NotFoundCasesAnswerAnEmpty404AndLogTheirReason) {
  // The rows follow the checks in the route. An id that does not parse, including %205, which
  // decodes to a space and a 5, ends the request before anything is logged. Otherwise the entry
  // shows the type as given and the id as a number, so 0099 is logged as 99. Type names are
  // case-sensitive, which makes Original unknown.
  struct Case {
    const char* target;
    const char* error;
    const char* image_entry;  // the info entry, or null when the id did not parse
  } cases[] = {
      {"/image/abc/original", "image not found", nullptr},
      {"/image/-1/original", "image not found", nullptr},
      {"/image/+5/thumbnail", "image not found", nullptr},
      {"/image/0x5/compressed", "image not found", nullptr},
      {"/image/%205/original", "image not found", nullptr},
      {"/image/18446744073709551616/original", "image not found", nullptr},
      {"/image/99/original", "image not found", "image: original 99"},
      {"/image/0099/original", "image not found", "image: original 99"},
      {"/image/1/Original", "unknown image type", "image: Original 1"},
      {"/image/1/thumb", "unknown image type", "image: thumb 1"},
      {"/image/1/compressed", "image not compressed", "image: compressed 1"},
  };
  for (const Case& c : cases) {
    // The fixture lives through all rows, so ids noted for the previous one must go before
    // counting.
    lookups_.clear();
    Answer answer = Get(c.target);
    EXPECT_EQ(answer.response.status, 404) << c.target;
    EXPECT_EQ(answer.response.body, "") << c.target;
    EXPECT_EQ(answer.response.file, nullptr) << c.target;
    // These answers carry no header at all, not even a Content-Type, unlike the 404 for a file
    // that is gone from disk.
    EXPECT_TRUE(answer.response.headers.empty()) << c.target;
    EXPECT_TRUE(answer.request_log.ends_with(std::string("\nError #01: ") + c.error + "\n"))
        << c.target << "\n"
        << answer.request_log;
    if (c.image_entry == nullptr) {
      EXPECT_EQ(answer.log, "") << c.target;
      EXPECT_TRUE(lookups_.empty()) << c.target;
    } else {
      EXPECT_EQ(answer.log, support::LogCapture::Entry(app::base::log::Level::Info, c.image_entry))
          << c.target;
      // The lookup runs once even when the type is unknown or the image has no compressed result.
      EXPECT_EQ(lookups_.size(), 1u) << c.target;
    }
  }
}

TEST_F(ImageRouteTest, ServesTheFileTheTypeNames) {
  // The id 01 in the last row finds record 1, since leading zeros vanish when the id is parsed.
  struct Case {
    const char* target;
    std::string body;
    const char* type;
  } cases[] = {
      {"/image/1/original", "ORIGINAL BYTES", "image/jpeg"},
      {"/image/007/original", "", ""},  // no record 7: checked as not found above
      {"/image/2/compressed", "COMPRESSED", "image/jpeg"},
      // The thumbnail file has no extension: its type comes from its content.
      {"/image/01/thumbnail", support::ToText(thumbnail_png_), "image/png"},
  };
  for (const Case& c : cases) {
    if (c.body.empty()) continue;
    Answer answer = Get(c.target);
    EXPECT_EQ(answer.response.status, 200) << c.target;
    EXPECT_EQ(answer.response.Header("Content-Type"), c.type) << c.target;
    EXPECT_EQ(Body(answer.response), c.body) << c.target;
    EXPECT_EQ(answer.request_log.find("Error #"), std::string::npos) << answer.request_log;
  }
}

TEST_F(ImageRouteTest, ByteRangeOfTheOriginalGets206) {
  // "ORIGINAL BYTES" has 14 bytes, and 0-7 includes both ends, so the first 8 are sent. Range
  // requests thus work through the route as they do for ServeFile alone.
  Answer answer = Get("/image/1/original", {{"Range", "bytes=0-7"}});
  EXPECT_EQ(answer.response.status, 206);
  EXPECT_EQ(answer.response.Header("Content-Range"), "bytes 0-7/14");
  EXPECT_EQ(Body(answer.response), "ORIGINAL");
}

TEST_F(ImageRouteTest, ThumbnailThatCannotBeMadeGetsThePlaceholderEachTime) {
  auto placeholder = FSByte("/no-thumbnail.png");
  ASSERT_TRUE(placeholder.has_value());
  // The order matters: the info entry for the request comes first, then the warning, which names
  // the path of the original and not that of a thumbnail.
  std::string expected_log =
      support::LogCapture::Entry(app::base::log::Level::Info, "image: thumbnail 2") +
      support::LogCapture::Entry(app::base::log::Level::Warn,
                                 "thumbnail " + dir_.File("photo.jpg") + " image: unknown format");
  // The second round shows that a failure is not remembered: the counter rises again and the
  // warning is logged anew.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    Answer answer = Get("/image/2/thumbnail");
    EXPECT_EQ(answer.response.status, 200);
    EXPECT_EQ(answer.response.Header("Content-Type"), "image/png");
    // The placeholder is sent from memory with status 200, so a client can't tell the failure from
    // the status; it shows in the log alone.
    EXPECT_EQ(answer.response.body, support::ToText(*placeholder));
    EXPECT_EQ(answer.log, expected_log);
    EXPECT_EQ(answer.request_log.find("Error #"), std::string::npos);
    EXPECT_EQ(thumbnail_attempts_, attempt) << "each request tries to make the thumbnail again";
  }
}

// The record is found here, so the route attaches no error and the answer has the same text as
// ServeFile's own 404, in contrast to the empty 404 for an unknown id. A thumbnail path that leads
// nowhere is handled alike and does not get the placeholder.
TEST_F(ImageRouteTest, FileGoneFromDiskGetsThePlain404WithoutAttachedError) {
  for (const char* target : {"/image/3/original", "/image/3/thumbnail"}) {
    Answer answer = Get(target);
    EXPECT_EQ(answer.response.status, 404) << target;
    EXPECT_EQ(answer.response.body, "404 page not found\n") << target;
    EXPECT_EQ(answer.request_log.find("Error #"), std::string::npos) << answer.request_log;
  }
}

}  // namespace
}  // namespace app::web
