/*
 * Tests the gRPC-Web frame codec in its binary form and its base64 text form. The encoder tests
 * compare exact bytes. The decoder tests run a shared table of bodies through FrameDecoder, whole
 * and cut at every position, and expect the same frames and errors however the input arrives. Feed
 * appends finished frames to the caller's vector and reports errors as they appear, while Finish
 * must come last because only then can a body that ends early be told from one still arriving.
 * Later tests cover size and count limits, and a round trip joins both halves.
 */
#include "app/web/grpcweb/frame_codec.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/base64.h"

namespace app::web::grpcweb {

// Readable failure output for frames and errors (found by argument-dependent lookup).
static void PrintTo(const Frame& frame, std::ostream* os) {
  *os << "Frame{flags=" << int{frame.flags} << ", " << frame.payload.size()
      << " bytes: " << ::testing::PrintToString(frame.payload.substr(0, 64)) << "}";
}
// Prints the number too, because the text of None is empty.
static void PrintTo(DecodeError error, std::ostream* os) {
  *os << "DecodeError(" << static_cast<int>(error) << ") \"" << DescribeDecodeError(error) << "\"";
}

namespace {

using std::string_literals::operator""s;

// Gathers the outcome of one decoding run. The defaulted comparison covers all three members, so
// one EXPECT_EQ checks the frames together with both errors.
struct Decoded {
  std::vector<Frame> frames;
  DecodeError feed_error = DecodeError::None;  // the first error a Feed call returned
  DecodeError finish = DecodeError::None;
  friend bool operator==(const Decoded&, const Decoded&) = default;
};

// Goes through PrintToString for each member, so frames and errors are printed by the overloads
// above.
void PrintTo(const Decoded& d, std::ostream* os) {
  *os << "{frames=" << ::testing::PrintToString(d.frames)
      << ", feed_error=" << ::testing::PrintToString(d.feed_error)
      << ", finish=" << ::testing::PrintToString(d.finish) << "}";
}

// Feeds `body` cut at the ascending offsets `cuts`, then finishes.
Decoded DecodeInPieces(std::string_view body, bool text_form,
                       const std::vector<std::size_t>& cuts) {
  // One decoder serves all the pieces, since it has to carry half-read headers, payloads and
  // base64 groups from one Feed to the next.
  FrameDecoder decoder(text_form);
  Decoded result;
  std::size_t from = 0;
  // Feeds the bytes from the end of the last piece up to `to`. Two equal offsets give an empty
  // piece, which the decoder must accept without a change of state.
  auto feed = [&](std::size_t to) {
    const DecodeError error = decoder.Feed(body.substr(from, to - from), result.frames);
    // Keeps the first error but goes on feeding, so a failed decoder also sees the rest of the
    // body.
    if (result.feed_error == DecodeError::None) result.feed_error = error;
    from = to;
  };
  for (const std::size_t cut : cuts) feed(cut);
  // The last piece runs to the end of the body; with no cuts it is the whole body.
  feed(body.size());
  result.finish = decoder.Finish();
  return result;
}

Decoded DecodeWhole(std::string_view body, bool text_form) {
  return DecodeInPieces(body, text_form, {});
}

Decoded DecodeByteByByte(std::string_view body, bool text_form) {
  std::vector<std::size_t> cuts;
  // Starts at 1 so that the first piece is not empty: a body of 3 bytes is cut at 1 and 2. An
  // empty body gets no cuts and is fed once as an empty piece.
  for (std::size_t i = 1; i < body.size(); ++i) cuts.push_back(i);
  return DecodeInPieces(body, text_form, cuts);
}

// ---------------------------------------------------------------------------------------------
// Encoder

TEST(FrameEncoderTest, DataFrameIsFlagLengthAndMessage) {
  struct Case {
    std::string message;
    bool text_form;
    std::string expected;
  };
  // The s suffix keeps the zero bytes that would otherwise end the literal. In text form header
  // and message are encoded together: five header bytes plus "hi" make 7 bytes, hence 12
  // characters with two '=' signs.
  const Case cases[] = {
      {"\x08\x96\x01", false, "\x00\x00\x00\x00\x03\x08\x96\x01"s},
      {"", false, "\x00\x00\x00\x00\x00"s},
      {"\x08\x96\x01", true, "AAAAAAMIlgE="},
      {"hi", true, "AAAAAAJoaQ=="},
      {"", true, "AAAAAAA="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.message) + (c.text_form ? " text" : " binary"));
    EXPECT_EQ(EncodeDataFrame(c.message, c.text_form), c.expected);
  }
}

TEST(FrameEncoderTest, LengthIsBigEndian) {
  // 0x010203 is 66051 bytes; its three low length bytes all differ, so a wrong byte order cannot
  // pass.
  const std::string message(0x010203, 'm');
  const std::string frame = EncodeDataFrame(message, false);
  EXPECT_EQ(frame.substr(0, 5), "\x00\x00\x01\x02\x03"s);
  EXPECT_EQ(frame.size(), 5 + message.size());
  EXPECT_EQ(frame.substr(5), message);
}

TEST(FrameEncoderTest, TrailerFrameCarriesStatusAndPercentEncodedMessage) {
  struct Case {
    int code;
    std::string message;
    bool text_form;
    std::string expected;
  };
  // The length counts the text after percent-encoding. "100% full\n" grows from 10 to 14
  // characters, which with 32 characters of names, status and line ends gives 46, or 0x2e. An
  // empty message still gets its grpc-message line.
  const Case cases[] = {
      {0, "", false, "\x80\x00\x00\x00\x20grpc-status: 0\r\ngrpc-message: \r\n"s},
      {8, "100% full\n", false,
       "\x80\x00\x00\x00\x2egrpc-status: 8\r\ngrpc-message: 100%25 full%0A\r\n"s},
      {0, "", true, "gAAAACBncnBjLXN0YXR1czogMA0KZ3JwYy1tZXNzYWdlOiANCg=="},
      {8, "100% full\n", true,
       "gAAAAC5ncnBjLXN0YXR1czogOA0KZ3JwYy1tZXNzYWdlOiAxMDAlMjUgZnVsbCUwQQ0K"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + (c.text_form ? " text" : " binary"));
    EXPECT_EQ(EncodeTrailerFrame(c.code, c.message, c.text_form), c.expected);
  }
}

TEST(PercentEncodeTest, EscapesPercentAndBytesOutsidePrintableAscii) {
  struct Case {
    std::string in;
    std::string expected;
  };
  // The pairs around the limits matter most: space and '~' stay, while 0x1F and 0x7F just outside
  // them are escaped. Escapes work byte by byte in upper-case hex, so one two-byte UTF-8 character
  // becomes two escapes.
  const Case cases[] = {
      {"", ""},
      {"Image not found: a/b.png (x=1, y~2)!", "Image not found: a/b.png (x=1, y~2)!"},
      {" ", " "},
      {"%", "%25"},
      {"100%", "100%25"},
      {"\n", "%0A"},
      {"line1\r\nline2", "line1%0D%0Aline2"},
      {"\xC3\xA9", "%C3%A9"},  // "é" in UTF-8
      {"\xFF", "%FF"},
      {"\x7F", "%7F"},
      {"\x1F~", "%1F~"},
      {"\x00"s, "%00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(PercentEncode(c.in), c.expected);
  }
}

// ---------------------------------------------------------------------------------------------
// Decoder

struct DecodeCase {
  const char* name;
  std::string body;
  bool text_form;
  // Includes the frames completed before a failure, not only those of valid bodies.
  Decoded expected;
};

// A frame header: flag byte and big-endian length.
std::string Header(std::uint8_t flags, std::uint32_t length) {
  // Each cast keeps the low eight bits of its shifted value, so a length of 4194305 becomes 00 40
  // 00 01.
  return {static_cast<char>(flags), static_cast<char>(length >> 24),
          static_cast<char>(length >> 16), static_cast<char>(length >> 8),
          static_cast<char>(length & 0xFF)};
}

const Frame kHi{0x00, "hi"};
const Frame kEmpty{0x00, ""};
const Frame kTrailer{0x80, "x: 1\r\n"};

// Each expectation lists the frames, the first error from Feed and the result of Finish. A body
// that ends early is no error for Feed, so those rows have kNone followed by kTruncated, whereas a
// refused header or bad base64 is reported by Feed and repeated by Finish. The row at exactly
// 4194304 shows that the header is accepted: it fails only because three payload bytes follow.
std::vector<DecodeCase> DecodeCases() {
  constexpr auto kNone = DecodeError::None;
  constexpr auto kTruncated = DecodeError::Truncated;
  constexpr auto kTooLarge = DecodeError::TooLarge;
  constexpr auto kCompressed = DecodeError::Compressed;
  constexpr auto kBadBase64 = DecodeError::InvalidBase64;
  const std::string hi = Header(0, 2) + "hi";
  const std::string empty = Header(0, 0);
  const std::string trailer = Header(0x80, 6) + "x: 1\r\n";
  // clang-format off
  return {
      // Well-formed bodies.
      {"empty binary body", "", false, {{}, kNone, kNone}},
      {"empty text body", "", true, {{}, kNone, kNone}},
      {"one message", hi, false, {{kHi}, kNone, kNone}},
      {"zero-length message", empty, false, {{kEmpty}, kNone, kNone}},
      {"messages and trailer", hi + empty + trailer, false,
       {{kHi, kEmpty, kTrailer}, kNone, kNone}},
      {"binary payload bytes", Header(0, 4) + "\x00\x80\xFF\x05"s, false,
       {{{0x00, "\x00\x80\xFF\x05"s}}, kNone, kNone}},
      {"text one message", "AAAAAAJoaQ==", true, {{kHi}, kNone, kNone}},
      {"text zero-length message", "AAAAAAA=", true, {{kEmpty}, kNone, kNone}},
      {"text frames in one segment", "AAAAAAJoaYAAAAAGeDogMQ0K", true,
       {{kHi, kTrailer}, kNone, kNone}},
      {"text padded segments glued", "AAAAAAA=" "AAAAAAJoaQ==" "gAAAAAZ4OiAxDQo=", true,
       {{kEmpty, kHi, kTrailer}, kNone, kNone}},

      // Bodies that end early.
      {"lying length", Header(0, 10) + "abc", false, {{}, kNone, kTruncated}},
      {"header cut short", "\x00\x00\x00"s, false, {{}, kNone, kTruncated}},
      {"frame then partial header", hi + "\x00\x00"s, false, {{kHi}, kNone, kTruncated}},
      {"text lying length", "AAAAAAphYmM=", true, {{}, kNone, kTruncated}},
      {"text dangling 1 char", "AAAAAAA=A", true, {{kEmpty}, kNone, kTruncated}},
      {"text dangling 2 chars", "AAAAAAA=AA", true, {{kEmpty}, kNone, kTruncated}},
      {"text dangling 3 chars", "AAAAAAA=AAA", true, {{kEmpty}, kNone, kTruncated}},
      {"text dangling padded 3 chars", "AAAAAAA=AA=", true, {{kEmpty}, kNone, kTruncated}},

      // Frames refused at their header; the frames before them still come out.
      {"over the limit", hi + Header(0, 4194305) + "abc", false,
       {{kHi}, kTooLarge, kTooLarge}},
      {"largest length field", Header(0, 0xFFFFFFFF), false, {{}, kTooLarge, kTooLarge}},
      {"limit itself is accepted", Header(0, 4194304) + "abc", false, {{}, kNone, kTruncated}},
      {"trailer over the limit", Header(0x80, 4194305), false, {{}, kTooLarge, kTooLarge}},
      {"compressed message", hi + Header(0x01, 1) + "x", false,
       {{kHi}, kCompressed, kCompressed}},
      {"compressed empty message", Header(0x01, 0), false, {{}, kCompressed, kCompressed}},
      {"compressed trailer", Header(0x81, 0), false, {{}, kCompressed, kCompressed}},
      {"text over the limit", "AAAAAAA=" "AABAAAE=", true, {{kEmpty}, kTooLarge, kTooLarge}},
      {"text compressed message", "AQAAAAF4", true, {{}, kCompressed, kCompressed}},

      // Text that is not base64.
      {"bad character", "AAAAAAA=" "AA!A", true, {{kEmpty}, kBadBase64, kBadBase64}},
      {"url-safe alphabet", "AAAAAAJo-Q==", true, {{}, kBadBase64, kBadBase64}},
      {"line break", "AAAAAAA=\n", true, {{kEmpty}, kBadBase64, kBadBase64}},
      {"'=' first in group", "=AAA", true, {{}, kBadBase64, kBadBase64}},
      {"'=' second in group", "A=AA", true, {{}, kBadBase64, kBadBase64}},
      {"'=' second to fourth", "AAAAAAA=" "A===", true, {{kEmpty}, kBadBase64, kBadBase64}},
      {"'=' third but not fourth", "AA=A", true, {{}, kBadBase64, kBadBase64}},
      {"'=' after a frame", "AAAAAAA=" "====", true, {{kEmpty}, kBadBase64, kBadBase64}},
      {"binary body sent as text", hi, true, {{}, kBadBase64, kBadBase64}},
  };
  // clang-format on
}

TEST(FrameDecoderTest, WholeBodyDecodesToExpectedFrames) {
  for (const DecodeCase& c : DecodeCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeWhole(c.body, c.text_form), c.expected);
  }
}

TEST(FrameDecoderTest, EverySplitOfTheBodyGivesTheSameResult) {
  for (const DecodeCase& c : DecodeCases()) {
    SCOPED_TRACE(c.name);
    const std::size_t n = c.body.size();
    // Tries each ordered pair of cut positions, ends included: a 7-byte body has 8 positions and
    // so 36 pairs. Equal positions and cuts at the ends also cover empty pieces. The work grows
    // with the square of the body length, so the table's bodies should stay short.
    for (std::size_t i = 0; i <= n; ++i) {
      for (std::size_t j = i; j <= n; ++j) {
        ASSERT_EQ(DecodeInPieces(c.body, c.text_form, {i, j}), c.expected)
            << "cut at " << i << " and " << j;
      }
    }
    // Two cuts leave long pieces, so this run makes the decoder stop and resume inside every
    // header and base64 group.
    EXPECT_EQ(DecodeByteByByte(c.body, c.text_form), c.expected) << "one byte at a time";
  }
}

TEST(FrameDecoderTest, OversizedHeaderIsRefusedBeforeAnyPayloadArrives) {
  for (const bool text_form : {false, true}) {
    SCOPED_TRACE(text_form ? "text" : "binary");
    FrameDecoder decoder(text_form);
    std::vector<Frame> frames;
    // Both forms carry the same five header bytes and no payload, so the announced length alone
    // must cause the refusal.
    EXPECT_EQ(decoder.Feed(text_form ? "AABAAAE=" : Header(0, 4194305), frames),
              DecodeError::TooLarge);
    EXPECT_TRUE(frames.empty());
  }
}

TEST(FrameDecoderTest, MessageOfExactlyTheLimitIsAccepted) {
  FrameDecoder decoder(false);
  std::vector<Frame> frames;
  // The header alone is fine but completes nothing, so no frame may appear yet.
  ASSERT_EQ(decoder.Feed(Header(0, kMaxMessageBytes), frames), DecodeError::None);
  // Four quarters add up to the announced length only because the limit divides by four.
  const std::string quarter(kMaxMessageBytes / 4, 'q');
  for (int i = 0; i < 4; ++i) {
    // Checked before each quarter, so the frame may come out only after the fourth.
    ASSERT_TRUE(frames.empty());
    ASSERT_EQ(decoder.Feed(quarter, frames), DecodeError::None);
  }
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload.size(), kMaxMessageBytes);
  EXPECT_EQ(decoder.Finish(), DecodeError::None);
}

TEST(FrameDecoderTest, StaysFailedAfterAnError) {
  FrameDecoder decoder(false);
  std::vector<Frame> frames;
  EXPECT_EQ(decoder.Feed(Header(0x01, 0), frames), DecodeError::Compressed);
  // This frame is well formed on its own, yet the first error is returned again and nothing is
  // added to the frames.
  EXPECT_EQ(decoder.Feed(Header(0, 2) + "hi", frames), DecodeError::Compressed);
  EXPECT_TRUE(frames.empty());
  EXPECT_EQ(decoder.Finish(), DecodeError::Compressed);
}

// A request decoder keeps one message: the header of a second data frame is refused before its
// payload, and trailer frames (which a request has no use for) are checked and dropped, so a body
// of millions of empty frames becomes no objects.
// A reader of answers may allow frames past the request limit; the limit still holds for the
// next size up, checked on the header before any payload is held.
TEST(FrameDecoderTest, ALargerMessageLimitAcceptsLargerFrames) {
  const std::size_t above = kMaxMessageBytes + 1000;
  // Header takes a 32-bit length, hence the cast; the same bytes go to both decoders below, which
  // differ only in their limit.
  const std::string frame = Header(0, static_cast<std::uint32_t>(above)) + std::string(above, 'x');
  {
    FrameDecoder decoder(false);
    std::vector<Frame> frames;
    EXPECT_EQ(decoder.Feed(frame, frames), DecodeError::TooLarge);
  }
  {
    FrameDecoder decoder(false, {.max_message_bytes = above});
    std::vector<Frame> frames;
    EXPECT_EQ(decoder.Feed(frame, frames), DecodeError::None);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload.size(), above);
    // The raised limit is inclusive: one byte more is refused from its header, even after a frame
    // of the full size went through.
    EXPECT_EQ(decoder.Feed(Header(0, static_cast<std::uint32_t>(above + 1)), frames),
              DecodeError::TooLarge);
  }
}

TEST(FrameDecoderTest, LimitsKeepOneMessageAndNoTrailers) {
  for (const bool text_form : {false, true}) {
    SCOPED_TRACE(text_form ? "text" : "binary");
    const DecodeLimits one{.max_messages = 1, .keep_trailers = false};
    // Encodes the whole body as one base64 run, so frame borders need not fall on four-character
    // groups, unlike frames that are encoded one by one.
    auto frames_of = [&](std::string binary) {
      return text_form ? base::Base64Encode(binary) : binary;
    };
    {
      FrameDecoder decoder(text_form, one);
      std::vector<Frame> frames;
      // One trailer with a payload and one without, placed both before and after the message:
      // neither may use up the single allowed message or appear among the frames.
      const std::string trailers = Header(kTrailerFlag, 3) + "a:b" + Header(kTrailerFlag, 0);
      EXPECT_EQ(decoder.Feed(frames_of(trailers + Header(0, 2) + "hi" + trailers), frames),
                DecodeError::None);
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(frames[0].payload, "hi");
      EXPECT_EQ(decoder.Finish(), DecodeError::None);
    }
    {
      FrameDecoder decoder(text_form, one);
      std::vector<Frame> frames;
      // The first empty data frame after "m" already breaks the limit, so a length of zero does
      // not exempt a frame from the count. The message before it stays in the vector.
      std::string flood = Header(0, 1) + "m";
      for (int i = 0; i < 1000; ++i) flood += Header(0, 0);
      EXPECT_EQ(decoder.Feed(frames_of(flood), frames), DecodeError::TooManyMessages);
      EXPECT_EQ(frames.size(), 1u);
    }
  }
  // Without limits, as before: every frame comes out.
  FrameDecoder plain(false);
  std::vector<Frame> frames;
  EXPECT_EQ(plain.Feed(Header(0, 0) + Header(kTrailerFlag, 0) + Header(0, 0), frames),
            DecodeError::None);
  // Two data frames and a trailer; frames with no payload count as well.
  EXPECT_EQ(frames.size(), 3u);
}

TEST(FrameDecoderTest, EveryErrorHasItsOwnText) {
  EXPECT_EQ(DescribeDecodeError(DecodeError::None), "");
  std::set<std::string_view> texts;
  // The list is written out by hand, so a new error code has to be added here to be checked.
  for (const DecodeError error :
       {DecodeError::InvalidBase64, DecodeError::TooLarge, DecodeError::Compressed,
        DecodeError::Truncated, DecodeError::TooManyMessages}) {
    const std::string_view text = DescribeDecodeError(error);
    EXPECT_TRUE(text.starts_with("grpc-web: ")) << text;
    // insert reports false in `second` when the text is already in the set, which is how two
    // errors sharing a text are caught.
    EXPECT_TRUE(texts.insert(text).second) << "repeated: " << text;
  }
}

// ---------------------------------------------------------------------------------------------
// Round trip

TEST(FrameCodecTest, EncodedFramesDecodeToTheSameMessages) {
  std::string all_bytes;
  // The counter is an int because an eight-bit one could never reach 256 and the loop would not
  // end.
  for (int b = 0; b < 256; ++b) all_bytes.push_back(static_cast<char>(b));
  std::string large(70001, '\0');
  // Adding i / 251 keeps the pattern from simply repeating every 256 bytes, so a lost or repeated
  // block would show.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + i / 251);
  // With the five header bytes, the lengths 0 to 4 meet all three base64 remainders, so both kinds
  // of padding and none occur.
  const std::vector<std::string> messages = {"", "a", "ab", "abc", "abcd", all_bytes, large};

  for (const bool text_form : {false, true}) {
    SCOPED_TRACE(text_form ? "text" : "binary");
    std::string body;
    Decoded expected;
    for (const std::string& m : messages) {
      // Each frame is encoded separately, so the text body has '=' padding in the middle and the
      // decoder must carry on after it.
      body += EncodeDataFrame(m, text_form);
      expected.frames.push_back({0x00, m});
    }
    body += EncodeTrailerFrame(3, "bad \xC3\xA9%", text_form);
    // The decoder hands the trailer over as raw text: the percent escapes are still in place and
    // undoing them is left to the reader.
    expected.frames.push_back({0x80, "grpc-status: 3\r\ngrpc-message: bad %C3%A9%25\r\n"});

    EXPECT_EQ(DecodeWhole(body, text_form), expected);
    EXPECT_EQ(DecodeByteByByte(body, text_form), expected);
  }
}

}  // namespace
}  // namespace app::web::grpcweb
