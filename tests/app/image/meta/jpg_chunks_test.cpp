/*
 * Checks that a JPEG byte stream splits into a list of marker segments, that the list can be
 * edited, and that it is written back with the bytes that follow it. Parsing from a reader stops
 * at the end of the segment list and leaves the rest, the tail, unread until Bytes() asks for it,
 * so the reader has to outlive the parsed list. Two wrappers around BytesReader count or fail
 * reads to pin down when that happens. Two parameterised tables cover how the list can end and
 * where a new APP1 segment is inserted.
 */
#include "app/image/meta/jpg_chunks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/jpeg_fixture.h"

namespace app::image::meta {
namespace {

using base::BytesReader;
using base::ErrEOF;
using base::FileReader;
using base::SeekableReader;
using base::Whence;

using namespace jpeg_fixture;  // NOLINT

// Reduces a list to the second marker byte of its segments, in list order, so a whole parse can be
// compared with one literal.
std::vector<std::uint8_t> Types(const JPGChunks& list) {
  std::vector<std::uint8_t> types;
  for (const auto& c : list.Chunks) types.push_back(c->Type());
  return types;
}

// A header as an encoder writes it: SOI, APP0, EXIF, XMP, DQT, SOF0, DHT, SOS header, then the
// entropy-coded data and EOI.
ByteVec HeaderStream() {
  // This gives eight segments before the scan data, and Xmp() is a second 0xE1 segment. Tests
  // below rely on both the count and the order, so a segment added here has to be added to their
  // expectations too.
  return Cat({kSOI, App0Jfif(), Seg(0xE1, Cat({Str("Exif"), {0, 0}, Str("II*")})), Xmp(),
              Seg(0xDB, ByteVec(65, 1)), Seg(0xC0, {8, 0, 16, 0, 16, 1, 1, 0x11, 0}),
              Seg(0xC4, ByteVec(20, 2)), Seg(0xDA, {1, 1, 0, 0, 63, 0}), ScanData(), kEOI});
}

// Counts the calls that reach the reader below.
class CountingReader final : public SeekableReader {
 public:
  explicit CountingReader(std::span<const std::uint8_t> bytes) : inner_(bytes) {}
  std::expected<std::size_t, Error> Read(std::span<std::uint8_t> buf) override {
    ++reads;
    return inner_.Read(buf);
  }
  // Seeks are passed on uncounted, so stepping back over bytes that begin no segment does not
  // change the total.
  std::expected<std::int64_t, Error> Seek(std::int64_t offset, Whence whence) override {
    return inner_.Seek(offset, whence);
  }
  Error ReadRemaining(std::vector<std::uint8_t>& out) override {
    ++reads;
    return inner_.ReadRemaining(out);
  }
  // Goes up for Read and ReadRemaining alike, so fetching the tail is noticed whichever call does
  // it.
  int reads = 0;

 private:
  BytesReader inner_;
};

// Fails every read that starts at or after `fail_at`, and the tail read.
class FailingReader final : public SeekableReader {
 public:
  FailingReader(std::span<const std::uint8_t> bytes, std::size_t fail_at)
      : inner_(bytes), fail_at_(fail_at) {}
  std::expected<std::size_t, Error> Read(std::span<std::uint8_t> buf) override {
    // What counts is where a read starts: one that begins below fail_at_ and runs past it still
    // succeeds. The limit therefore has to sit exactly on the first byte of the field whose read
    // should fail.
    if (inner_.Position() >= fail_at_) return std::unexpected(kDiskGone);
    return inner_.Read(buf);
  }
  // Seeking goes on working beyond the limit, so an error seen by a test comes from a read.
  std::expected<std::int64_t, Error> Seek(std::int64_t offset, Whence whence) override {
    return inner_.Seek(offset, whence);
  }
  Error ReadRemaining(std::vector<std::uint8_t>&) override { return kDiskGone; }
  // Tests compare with this member of the same reader, which shows that the reader's own error
  // arrives and was not replaced by an end-of-input or chunk error on the way.
  const Error kDiskGone = Error::New("disk gone");

 private:
  BytesReader inner_;
  std::size_t fail_at_;
};

TEST(JpgChunksParse, ReadErrorsReachTheCaller) {
  const ByteVec app0 = App0Jfif();
  const ByteVec input = Cat({kSOI, app0, Seg(0xDB, {1, 2}), Seg(0xDA, {1}), {0x11}});
  // Failing at the marker, at the length field and at the payload of the DQT segment.
  const std::size_t dqt_at = kSOI.size() + app0.size();
  // Marker and length field take two bytes each, hence the offsets 0, 2 and 4 from the start of
  // the segment. Each pass needs a new reader because parsing moves the position.
  for (std::size_t fail_at : {dqt_at, dqt_at + 2, dqt_at + 4}) {
    FailingReader reader(input, fail_at);
    auto parsed = ParseJPGChunksFromReader(reader);
    ASSERT_FALSE(parsed.has_value()) << fail_at;
    EXPECT_EQ(parsed.error(), reader.kDiskGone) << fail_at;
  }
  // The tail read fails in Bytes: the error, and the same again on a retry.
  FailingReader reader(input, input.size());
  // With the limit at the input size, reads that start inside the input succeed, so the parse gets
  // through the header. The failure stays hidden until Bytes() asks for the tail.
  auto parsed = ParseJPGChunksFromReader(reader);
  ASSERT_TRUE(parsed.has_value());
  // The second attempt guards against a failed tail read being remembered as an empty tail, which
  // would turn the retry into a success with bytes missing.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto written = parsed->Bytes();
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), reader.kDiskGone);
  }
}

TEST(JpgChunksParse, SplitsHeaderAndWritesBackByteForByte) {
  const ByteVec input = HeaderStream();
  std::string printed;
  auto parsed = ParseJPGChunks(input, Collect(printed));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
  EXPECT_EQ(Types(*parsed),
            (std::vector<std::uint8_t>{0xD8, 0xE0, 0xE1, 0xE1, 0xDB, 0xC0, 0xC4, 0xDA}));
  // The segments cover exactly the bytes up to the entropy-coded data.
  const ByteVec data = parsed->Data();
  // The fixture ends with the scan data and EOI, so subtracting their sizes gives the offset just
  // behind the SOS header. Data() has to stop there, while Bytes() adds the tail and returns the
  // whole input.
  const std::size_t header_size = input.size() - ScanData().size() - kEOI.size();
  EXPECT_EQ(data, ByteVec(input.begin(), input.begin() + header_size));
  auto written = parsed->Bytes();
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, input);
  EXPECT_EQ(printed, "");
}

TEST(JpgChunksParse, SegmentFieldsAreKeptAsRead) {
  // The last byte is tail, not a segment, so the list holds SOI, the 0xFE segment and SOS.
  const ByteVec input = Cat({kSOI, Seg(0xFE, Str("hello")), Seg(0xDA, {1}), {0x00}});
  auto parsed = ParseJPGChunks(input);
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->Chunks.size(), 3u);
  const JPGChunk& soi = *parsed->Chunks[0];
  EXPECT_EQ(soi.Mark(), (ByteVec{0xFF, 0xD8}));
  // SOI is a bare marker: it carries no length field at all, which is different from a length
  // field of 2 with no payload.
  EXPECT_TRUE(soi.LengthField().empty());
  EXPECT_TRUE(soi.Data().empty());
  const JPGChunk& com = *parsed->Chunks[1];
  EXPECT_EQ(com.Mark(), (ByteVec{0xFF, 0xFE}));
  // The length field counts its own two bytes but not the marker: 2 + 5 for "hello" is 7.
  EXPECT_EQ(com.LengthField(), (ByteVec{0x00, 0x07}));
  EXPECT_EQ(com.Data(), Str("hello"));
  EXPECT_EQ(com.Bytes(), Seg(0xFE, Str("hello")));
}

TEST(JpgChunksParse, BytesReadsTheTailOnceAndRepeatsItself) {
  const ByteVec input = HeaderStream();
  CountingReader reader(input);
  auto parsed = ParseJPGChunksFromReader(reader);
  ASSERT_TRUE(parsed.has_value());
  // The count is taken after the parse because the number of reads the header needs is not what is
  // tested. The first Bytes() may add exactly one call; the second has to reuse the bytes kept
  // from it, since the reader has nothing left to give.
  const int reads_after_parse = reader.reads;
  auto first = parsed->Bytes();
  auto second = parsed->Bytes();
  EXPECT_EQ(reader.reads, reads_after_parse + 1);
  EXPECT_EQ(*first, input);
  EXPECT_EQ(*second, input);
}

TEST(JpgChunksParse, ReadsFromAFile) {
  const ByteVec input = HeaderStream();
  // mkstemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char path[] = "/tmp/jpg_chunks_test_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(fd);

  auto opened = FileReader::Open(path);
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  // The parsed list still needs the opened file for its tail, so opened stays in scope until
  // Bytes() has run.
  auto parsed = ParseJPGChunksFromReader(**opened);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->Chunks.size(), 8u);
  auto written = parsed->Bytes();
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, input);
  std::remove(path);

  // A failed open must report the operation, the path and the reason in this exact text.
  auto missing = FileReader::Open("/nonexistent/dir/x.jpg");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "open /nonexistent/dir/x.jpg: no such file or directory");
}

// One row of the stream table. When eof is set, the test returns before it looks at types and
// written, so those two columns have no effect in such a row; printed is compared in both
// outcomes.
struct StreamCase {
  const char* name;
  ByteVec input;
  std::vector<std::uint8_t> types;  // segment types in the list (when the parse succeeds)
  bool eof;                         // the parse fails with the end-of-input error
  ByteVec written;                  // what Bytes() gives (when the parse succeeds)
  std::string printed;              // diagnostic lines
};

class JpgChunksStreamTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(JpgChunksStreamTest, ParsesAndWritesBack) {
  const StreamCase& c = GetParam();
  std::string printed;
  auto parsed = ParseJPGChunks(c.input, Collect(printed));
  // Checked ahead of the eof branch so that a failing parse is also held to its diagnostics.
  EXPECT_EQ(printed, c.printed);
  if (c.eof) {
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), ErrEOF) << parsed.error().Text();
    return;
  }
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
  EXPECT_EQ(Types(*parsed), c.types);
  auto written = parsed->Bytes();
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, c.written);
}

const ByteVec kApp0 = App0Jfif();
// The length field is 0x0010, or 16, and taking off its own two bytes leaves the 14 that the
// diagnostic reports as needed.
const ByteVec kShortSeg = {0xFF, 0xE1, 0x00, 0x10, 'a', 'b', 'c'};  // promises 14, holds 3

// Bytes that begin no segment, a lone last byte included, end the list and are written back as
// tail. Input that runs out cleanly, or before the first payload byte, is ErrEOF. A payload cut
// after at least one byte is neither: the parse succeeds, prints a line and drops the partial
// segment, so written is shorter than input. For 0xFFFF with two bytes present, 65535 - 2 = 65533
// are needed. A length of 2 is a valid empty segment, so LengthTwoAtEnd fails for the missing
// bytes after it, not for the segment.
INSTANTIATE_TEST_SUITE_P(
    Cases, JpgChunksStreamTest,
    ::testing::Values(
        StreamCase{"NotAJpeg", Str("GIF89a"), {}, false, Str("GIF89a"), ""},
        StreamCase{"Empty", {}, {}, true, {}, ""},
        StreamCase{"FFFFEndsList",
                   Cat({kSOI, {0xFF, 0xFF, 0xD9}}),
                   {0xD8},
                   false,
                   Cat({kSOI, {0xFF, 0xFF, 0xD9}}),
                   ""},
        StreamCase{"FF00EndsList",
                   Cat({kSOI, {0xFF, 0x00, 0x01}}),
                   {0xD8},
                   false,
                   Cat({kSOI, {0xFF, 0x00, 0x01}}),
                   ""},
        StreamCase{"EndsAfterCompleteSegment",
                   Cat({kSOI, kApp0}),
                   {0xD8, 0xE0},
                   true,
                   Cat({kSOI, kApp0}),
                   ""},
        StreamCase{"EndsAfterEOI", Cat({kSOI, kEOI}), {0xD8, 0xD9}, true, Cat({kSOI, kEOI}), ""},
        StreamCase{"OneByteTailFF",
                   Cat({kSOI, kApp0, {0xFF}}),
                   {0xD8, 0xE0},
                   false,
                   Cat({kSOI, kApp0, {0xFF}}),
                   ""},
        StreamCase{"OneByteTail",
                   Cat({kSOI, kApp0, {0x12}}),
                   {0xD8, 0xE0},
                   false,
                   Cat({kSOI, kApp0, {0x12}}),
                   ""},
        StreamCase{"LengthPromisesTooMuch",
                   Cat({kSOI, kApp0, kShortSeg}),
                   {0xD8, 0xE0},
                   false,
                   Cat({kSOI, kApp0}),
                   "data short, total 3, needed 14\n"},
        StreamCase{"LengthFFFFAtEnd",
                   Cat({kSOI, {0xFF, 0xE2, 0xFF, 0xFF, 1, 2}}),
                   {0xD8},
                   false,
                   kSOI,
                   "data short, total 2, needed 65533\n"},
        StreamCase{"EndsAfterMarker", Cat({kSOI, {0xFF, 0xE1}}), {0xD8}, true, kSOI, ""},
        StreamCase{
            "EndsInsideLengthField", Cat({kSOI, {0xFF, 0xE1, 0x00}}), {0xD8}, true, kSOI, ""},
        StreamCase{
            "EndsBeforePayload", Cat({kSOI, {0xFF, 0xE1, 0x00, 0x05}}), {0xD8}, true, kSOI, ""},
        // Length fields 0 and 1 start the tail, so nothing is lost.
        StreamCase{"LengthZero",
                   Cat({kSOI, {0xFF, 0xE1, 0x00, 0x00, 7, 7}}),
                   {0xD8},
                   false,
                   Cat({kSOI, {0xFF, 0xE1, 0x00, 0x00, 7, 7}}),
                   ""},
        StreamCase{"LengthOne",
                   Cat({kSOI, kApp0, {0xFF, 0xDB, 0x00, 0x01}}),
                   {0xD8, 0xE0},
                   false,
                   Cat({kSOI, kApp0, {0xFF, 0xDB, 0x00, 0x01}}),
                   ""},
        StreamCase{"LengthTwoIsAnEmptySegment",
                   Cat({kSOI, {0xFF, 0xFE, 0x00, 0x02}, Seg(0xDA, {1}), {0x55}}),
                   {0xD8, 0xFE, 0xDA},
                   false,
                   Cat({kSOI, {0xFF, 0xFE, 0x00, 0x02}, Seg(0xDA, {1}), {0x55}}),
                   ""},
        StreamCase{"LengthTwoAtEnd",
                   Cat({kSOI, {0xFF, 0xFE, 0x00, 0x02}}),
                   {0xD8, 0xFE},
                   true,
                   Cat({kSOI, {0xFF, 0xFE, 0x00, 0x02}}),
                   ""}),
    [](const ::testing::TestParamInfo<StreamCase>& info) { return info.param.name; });

// The position matters as much as the error: whatever is left in the reader becomes the tail, so
// bytes already looked at have to be given back or they would vanish from the output.
TEST(JpgChunksParse, ReaderStandsOnTheBytesThatBeginNoSegment) {
  struct Case {
    ByteVec input;
    std::size_t start;  // where the reader stands before the call
  };
  // Rows that start at 1 tell a return to the starting position from a rewind to offset 0. The
  // rows with a length field below 2 need four bytes given back, not just the marker.
  const std::vector<Case> cases = {{{0xFF, 0x00, 1}, 0},
                                   {{0xAA, 0xFF, 0xFF}, 1},
                                   {{0x01, 0xFF}, 1},                 // a lone last byte
                                   {{0xFF, 0xC4, 0x00, 0x01, 9}, 0},  // length field below 2
                                   {{0x00, 0xFF, 0xC4, 0x00, 0x00}, 1}};
  for (const Case& c : cases) {
    BytesReader reader(c.input);
    reader.Seek(static_cast<std::int64_t>(c.start), Whence::kStart);
    auto got = ParserJPGChunkFromReader(reader);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), ErrInvalidChunkStart) << ::testing::PrintToString(c.input);
    EXPECT_EQ(reader.Position(), c.start) << ::testing::PrintToString(c.input);
  }
  // A segment cut short stays consumed.
  const ByteVec cut = {0xFF, 0xE1, 0x00, 0x09, 1, 2};
  // The field says 9, so 7 payload bytes are due and 2 are there. The error is the same as for a
  // bad start, but the position is now the end of the input, which is why a list parse loses the
  // partial segment.
  BytesReader reader(cut);
  std::string printed;
  EXPECT_EQ(ParserJPGChunkFromReader(reader, Collect(printed)).error(), ErrInvalidChunkStart);
  EXPECT_EQ(printed, "data short, total 2, needed 7\n");
  EXPECT_EQ(reader.Position(), cut.size());
}

TEST(JpgChunk, LengthTypeAndString) {
  const JPGChunk soi({0xFF, 0xD8}, {}, {});
  // Length() counts what is stored, marker included, so a bare marker gives 2.
  EXPECT_EQ(soi.Length(), 2u);
  EXPECT_EQ(soi.String(), "<FFD8 2 []>");

  ByteVec payload(300);
  // The values wrap at 256 from i = 37 on (259 becomes 3), but the printed part stops at i = 19,
  // which is 133.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  // The extra zero byte is the tail. Without it the input would end right after a complete
  // segment, and the parse would fail with ErrEOF.
  auto parsed = ParseJPGChunks(Cat({kSOI, Seg(0xE1, payload), {0}}));
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->Chunks.size(), 2u);
  const JPGChunk& app1 = *parsed->Chunks[1];
  // Marker 2, length field 2 and payload 300 make 304. String() prints that total but lists just
  // the first 20 payload bytes, in decimal.
  EXPECT_EQ(app1.Length(), 304u);
  EXPECT_EQ(app1.String(),
            "<FFE1 304 [0 7 14 21 28 35 42 49 56 63 70 77 84 91 98 105 112 119 126 133]>");
  // The marker byte 0x0A checks that the hexadecimal output keeps its leading zero.
  const JPGChunk dqt({0xFF, 0x0A}, {0, 4}, {5, 255});
  EXPECT_EQ(dqt.String(), "<FF0A 6 [5 255]>");

  // A marker with fewer than two bytes has no type byte to read, so Type() answers 0 and must not
  // index past the end.
  JPGChunk empty;
  EXPECT_EQ(empty.Type(), 0);
  JPGChunk half({0xFF}, {}, {});
  EXPECT_EQ(half.Type(), 0);
}

TEST(JpgChunk, SetDataRecomputesTheLengthField) {
  JPGChunk c({0xFF, 0xE1}, {0, 5}, {1, 2, 3});
  c.SetData({9, 9, 9, 9, 9});
  // Five bytes of payload plus the field's own two give 7, replacing the old 5; the total with the
  // marker is 9.
  EXPECT_EQ(c.Bytes(), (ByteVec{0xFF, 0xE1, 0, 7, 9, 9, 9, 9, 9}));
  EXPECT_EQ(c.Length(), 9u);
  // An empty payload leaves a bare marker.
  c.SetData({});
  EXPECT_EQ(c.Bytes(), (ByteVec{0xFF, 0xE1}));
  EXPECT_EQ(c.Length(), 2u);
  // The field is taken modulo 65536.
  c.SetData(ByteVec(65533, 0));
  EXPECT_EQ(c.LengthField(), (ByteVec{0xFF, 0xFF}));
  // 65533 + 2 just fits as 0xFFFF, while 65534 + 2 = 65536 leaves 0 in the two bytes. A payload of
  // 65533 is the largest one the field can describe.
  c.SetData(ByteVec(65534, 0));
  EXPECT_EQ(c.LengthField(), (ByteVec{0x00, 0x00}));
}

TEST(JpgChunk, App1View) {
  // No zero byte: no view.
  EXPECT_FALSE(JPGChunk({0xFF, 0xE1}, {0, 6}, Str("Exif")).App1().has_value());
  // Not APP1: no view even with a zero byte.
  EXPECT_FALSE(JPGChunk({0xFF, 0xE2}, {0, 7}, Cat({Str("Exif"), {0}})).App1().has_value());

  // The chunk is a temporary that is gone before the checks below, so the view has to own its key
  // and value. The zero byte separates the two and belongs to neither.
  std::optional<APP1> bare = JPGChunk({0xFF, 0xE1}, {0, 7}, Cat({Str("Exif"), {0}})).App1();
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->Key, "Exif");
  EXPECT_TRUE(bare->Value.empty());

  // Only the first zero byte splits the payload: here it stands at index 0, which gives an empty
  // key, and the later zero stays in the value.
  std::optional<APP1> no_key = JPGChunk({0xFF, 0xE1}, {0, 5}, {0, 'a', 0}).App1();
  ASSERT_TRUE(no_key.has_value());
  EXPECT_EQ(no_key->Key, "");
  EXPECT_EQ(no_key->Value, (ByteVec{'a', 0}));

  // The EXIF value begins with the second zero byte; view and rebuild give the same segment.
  const ExifPayload exif = MakeExif({});
  auto parsed = ParseJPGChunks(Cat({kSOI, Seg(0xE1, exif.payload), {0}}));
  ASSERT_TRUE(parsed.has_value());
  const JPGChunk& segment = *parsed->Chunks[1];
  std::optional<APP1> view = segment.App1();
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->Key, "Exif");
  // Four key bytes and one separator are skipped, so the value starts at offset 5. chunk() must
  // put that separator back for the rebuilt segment to match.
  EXPECT_EQ(view->Value, ByteVec(exif.payload.begin() + 5, exif.payload.end()));
  EXPECT_EQ(view->chunk().Bytes(), segment.Bytes());
}

TEST(JpgChunks, FindsTheExifSegmentByItsExactKey) {
  const ByteVec no_zero = Seg(0xE1, Str("Exif"));
  const ByteVec other_key = Seg(0xE1, Cat({Str("Exif2"), {0, 1}}));
  const ByteVec exif = Seg(0xE1, Cat({Str("Exif"), {0, 0, 'I', 'I'}}));
  // The decoys stand in front of the real segment at index 5, so a lookup that took the first 0xE1
  // segment, or matched "Exif" as a prefix, would return the wrong one.
  auto parsed =
      ParseJPGChunks(Cat({kSOI, kApp0, no_zero, other_key, Xmp(), exif, Seg(0xDA, {1}), {0}}));
  ASSERT_TRUE(parsed.has_value());
  const JPGChunks& list = *parsed;

  // Compares pointers: GetExif() hands out the record held in the list, not a copy of it.
  EXPECT_EQ(list.GetExif(), list.Chunks[5]);

  auto bare = ParseJPGChunks(Cat({kSOI, kApp0, no_zero, {0}}));
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->GetExif(), nullptr);
}

TEST(JpgChunks, StripXmpKeepsEverythingElse) {
  const ByteVec exif = Seg(0xE1, MakeExif({}).payload);
  // Neither prefix segment contains a zero byte, so removal depends on how the payload begins and
  // not on a key found through App1(). Segment type counts as well: the 0xE2 segment with the full
  // text is kept.
  const ByteVec exact_prefix = Seg(0xE1, Str("http://ns.adobe.com/"));  // 20 bytes: removed
  const ByteVec short_prefix = Seg(0xE1, Str("http://ns.adobe.com"));   // 19 bytes: kept
  const ByteVec app2_lookalike = Seg(0xE2, Cat({Str("http://ns.adobe.com/xap/1.0/"), {0}}));
  const ByteVec other_host = Seg(0xE1, Cat({Str("http://ns.example.com/xap/1.0/"), {0}}));
  const ByteVec tail = Cat({ScanData(), kEOI});
  auto parsed =
      ParseJPGChunks(Cat({kSOI, kApp0, exif, Xmp(), ExtendedXmp(), exact_prefix, short_prefix,
                          app2_lookalike, other_host, Seg(0xDA, {1}), tail}));
  ASSERT_TRUE(parsed.has_value());
  // A record held from before the edit is the same record the new list holds.
  std::shared_ptr<JPGChunk> sos = parsed->Chunks.back();
  parsed->StripXMP();
  // Changing the record through the old pointer after StripXMP() must show up in the written
  // bytes. If the edit copied the records it keeps, the output would still hold 1 in the SOS
  // payload.
  sos->SetData({2});

  auto written = parsed->Bytes();
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, Cat({kSOI, kApp0, exif, short_prefix, app2_lookalike, other_host,
                           Seg(0xDA, {2}), tail}));
}

// Here at is the index the new segment should have after the insertion, not the index of an
// existing APP1.
struct InsertCase {
  const char* name;
  std::vector<ByteVec> segments;
  std::size_t at;
};

class JpgChunksSetFirstApp1Test : public ::testing::TestWithParam<InsertCase> {};

TEST_P(JpgChunksSetFirstApp1Test, InsertsInFrontOfTheFirstApp1) {
  const InsertCase& c = GetParam();
  ByteVec input;
  for (const ByteVec& s : c.segments) input.insert(input.end(), s.begin(), s.end());
  // 0x42 cannot begin a marker, so the list ends exactly behind the given segments, even when none
  // of them is SOS.
  const ByteVec tail = {0x42, 0xFF, 0xD9};
  input.insert(input.end(), tail.begin(), tail.end());
  auto parsed = ParseJPGChunks(input);
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->Chunks.size(), c.segments.size());

  // The value starts with the second zero of the EXIF header; the first is the separator added
  // when the segment is built. The expected segment below therefore has two zeros after the key.
  const APP1 view{"Exif", Cat({{0}, Str("MM"), {0, 42}})};
  parsed->SetFirstApp1(view);

  std::vector<ByteVec> expected = c.segments;
  expected.insert(expected.begin() + static_cast<std::ptrdiff_t>(c.at),
                  Seg(0xE1, Cat({Str("Exif"), {0, 0}, Str("MM"), {0, 42}})));
  ByteVec want;
  for (const ByteVec& s : expected) want.insert(want.end(), s.begin(), s.end());
  want.insert(want.end(), tail.begin(), tail.end());
  auto written = parsed->Bytes();
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, want);
  std::optional<APP1> inserted = parsed->Chunks[c.at]->App1();
  ASSERT_TRUE(inserted.has_value());
  EXPECT_EQ(inserted->Value, view.Value);
}

const ByteVec kExifSeg = Seg(0xE1, Cat({Str("Exif"), {0, 0, 1}}));
const ByteVec kDqt = Seg(0xDB, {0, 1, 2});

// Insertion goes in front of the first 0xE1 segment that has a key and value view. Without one the
// index is 1, which keeps SOI first. An APP1 at index 0 also gives 1, so the new segment then
// follows it. A payload such as "abc" has no zero byte, hence no view, and is passed over.
INSTANTIATE_TEST_SUITE_P(
    Cases, JpgChunksSetFirstApp1Test,
    ::testing::Values(
        InsertCase{"BeforeExistingApp1", {kSOI, kApp0, kExifSeg, kDqt}, 2},
        InsertCase{"NoApp1GoesAfterSOI", {kSOI, kApp0, kDqt}, 1},
        InsertCase{"App1AtIndexZero", {kExifSeg, kApp0, kDqt}, 1},
        InsertCase{"ZeroLessApp1DoesNotCount", {kSOI, kApp0, Seg(0xE1, Str("abc")), kDqt}, 1},
        InsertCase{"OnlySOI", {kSOI}, 1}),
    [](const ::testing::TestParamInfo<InsertCase>& info) { return info.param.name; });

TEST(JpgChunks, SetFirstApp1OnEmptyList) {
  // A list that was never parsed has no tail source, and Bytes() must still succeed with the
  // segments alone. With nothing to stand behind, the new segment takes index 0 instead of 1.
  JPGChunks list;
  list.SetFirstApp1(APP1{"Exif", {0}});
  ASSERT_EQ(list.Chunks.size(), 1u);
  EXPECT_EQ(list.Chunks[0]->Bytes(), Seg(0xE1, {'E', 'x', 'i', 'f', 0, 0}));
  auto written = list.Bytes();
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, Seg(0xE1, {'E', 'x', 'i', 'f', 0, 0}));
}

}  // namespace
}  // namespace app::image::meta
