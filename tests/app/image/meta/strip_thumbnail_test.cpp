/*
 * Tests cutting the thumbnail directory, IFD1, out of a JPEG's EXIF segment. The StripThumbnail
 * tests join fixture segments into a stream, parse it with ParseJPGChunks, run StripThumbnail,
 * then compare the segments, the text gathered by Collect and the bytes written back. The
 * ParseTiff tests run the directory walk alone on bare TIFF data. Two offset bases meet here: TIFF
 * offsets count from the byte-order mark, while a payload starts 6 bytes earlier, with "Exif" and
 * two zeros.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/image/meta/jpg_chunks.h"
#include "app/image/meta/tiff.h"
#include "support/jpeg_fixture.h"

namespace app::image::meta {
namespace {

using tiff::ByteOrder;
using tiff::ErrIfdOutOfBounds;
using tiff::ErrNotTiff;
using tiff::ErrTiffTooShort;
using tiff::parseTiff;

using namespace jpeg_fixture;  // NOLINT

// Puts other segments on both sides of the EXIF one, so comparing whole streams also shows damage
// to its neighbours.
ByteVec WithExif(const ByteVec& exif_payload) {
  return Cat({kSOI, App0Jfif(), Seg(0xE1, exif_payload), Xmp(), Seg(0xDA, {1}), ScanData(), kEOI});
}

// Decodes the four bytes by hand, so the check does not lean on the parser under test. `at` counts
// from the start of the payload, and four bytes must exist there. The first byte is widened to
// unsigned because shifting an int of 0x80 or more by 24 would reach the sign bit.
std::uint32_t Link(const ByteVec& payload, std::size_t at, bool big_endian) {
  const std::uint8_t* p = payload.data() + at;
  if (big_endian) return std::uint32_t{p[0]} << 24 | p[1] << 16 | p[2] << 8 | p[3];
  return std::uint32_t{p[3]} << 24 | p[2] << 16 | p[1] << 8 | p[0];
}

struct OrderCase {
  const char* name;
  // The order the fixture writes its numbers in, and so the order the parser has to choose from
  // the mark.
  bool big_endian;
  ByteVec order_mark;  // empty: "MM" or "II"
};

class StripThumbnailOrderTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(StripThumbnailOrderTest, CutsIfd1AndEverythingAfterIt) {
  const OrderCase& c = GetParam();
  ExifLayout layout;
  layout.big_endian = c.big_endian;
  layout.order_mark = c.order_mark;
  const ExifPayload exif = MakeExif(layout);
  const ByteVec input = WithExif(exif.payload);
  auto parsed = ParseJPGChunks(input);
  ASSERT_TRUE(parsed.has_value());
  // Held across the cut: the checks below read this same chunk, so they pass only if
  // StripThumbnail edits it in place.
  std::shared_ptr<JPGChunk> segment = parsed->GetExif();
  ASSERT_NE(segment, nullptr);
  // Taken before the cut, because Length() shrinks with the payload and the first log line reports
  // the old value.
  const std::uint32_t before = segment->Length();

  std::string out;
  Error err = parsed->StripThumbnail(Collect(out));
  ASSERT_FALSE(err) << err.Text();

  const std::uint32_t x = exif.ifd1_offset;
  ASSERT_GT(x, 0u);
  const ByteVec& payload = segment->Data();
  // IFD1's offset x is also the number of TIFF bytes in front of it, so 6 + x bytes of payload
  // remain.
  ASSERT_EQ(payload.size(), 6 + x);
  // The length field counts its own 2 bytes, the 6-byte EXIF header and x, high byte first. With x
  // = 300 it is 308, stored as 0x01 0x34.
  EXPECT_EQ(segment->LengthField(),
            (ByteVec{static_cast<std::uint8_t>((8 + x) >> 8), static_cast<std::uint8_t>(8 + x)}));
  // IFD0 has to end the chain now; the old link would point at the end of the shortened data.
  EXPECT_EQ(Link(payload, exif.ifd0_link_at, c.big_endian), 0u);
  // Everything before IFD0's link, and IFD0's value area after it, is untouched.
  EXPECT_TRUE(
      std::equal(payload.begin(), payload.begin() + exif.ifd0_link_at, exif.payload.begin()));
  EXPECT_TRUE(std::equal(payload.begin() + exif.ifd0_link_at + 4, payload.end(),
                         exif.payload.begin() + exif.ifd0_link_at + 4));
  EXPECT_EQ(out, "get exif " + std::to_string(before) + "\nget exif after " +
                     std::to_string(segment->Length()) + "\n");

  // The rest of the stream is written back as it was, and IFD0 still walks, alone.
  auto written = parsed->Bytes();
  ASSERT_TRUE(written.has_value());
  // The expected stream is made from the original payload by the same two edits, shortening it and
  // zeroing the link, then wrapped again so that the segment header is compared too.
  ByteVec edited = exif.payload;
  edited.resize(6 + x);
  for (std::size_t i = 0; i < 4; ++i) edited[exif.ifd0_link_at + i] = 0;
  EXPECT_EQ((*written), WithExif(edited));
  // parseTiff wants the byte-order mark first, so the 6-byte header is left out. The copy has to
  // outlive `walk`, whose views point into it.
  ByteVec tiff(payload.begin() + 6, payload.end());
  auto walk = parseTiff(tiff);
  ASSERT_TRUE(walk.has_value());
  ASSERT_EQ(walk->Ifds.size(), 1u);
  EXPECT_EQ(walk->Ifds[0].TagCount, layout.ifd0_tags);
}

// Only an exact "MM" selects big endian; other marks are accepted and read as little endian
// instead of being refused.
INSTANTIATE_TEST_SUITE_P(
    Orders, StripThumbnailOrderTest,
    ::testing::Values(OrderCase{"BigEndian", true, {}}, OrderCase{"LittleEndian", false, {}},
                      OrderCase{"UnknownMarkReadsLittleEndian", false, {'X', 'Y'}},
                      OrderCase{"LowerCaseMmIsLittleEndian", false, {'m', 'm'}},
                      OrderCase{"HalfMmIsLittleEndian", false, {'M', 'I'}}),
    [](const ::testing::TestParamInfo<OrderCase>& info) { return info.param.name; });

// An IFD takes 2 bytes of count, 12 per tag and 4 of link: 18 bytes for one tag, 30 for two.
TEST(ParseTiff, WalksTheChain) {
  // IFD0 (1 tag) -> IFD1 (2 tags) -> IFD2 (0 tags), big endian.
  const TiffWriter w(true);
  ByteVec tiff = Str("MM");
  w.U16(tiff, 42);
  w.U32(tiff, 8);
  w.Ifd(tiff, 1, 26);  // 8 + 18
  w.Ifd(tiff, 2, 56);  // 26 + 30
  w.Ifd(tiff, 0, 0);
  // A link counts only up to the bytes from its own IFD to the end: IFD1's link (56) needs at
  // least 56 bytes from offset 26.
  tiff.resize(26 + 56, 0);
  auto walk = parseTiff(tiff);
  ASSERT_TRUE(walk.has_value()) << walk.error().Text();
  EXPECT_EQ(walk->Order, ByteOrder::kBigEndian);
  // The result is a view of the caller's bytes, not a copy, which is what lets a link be edited in
  // place further down.
  EXPECT_EQ(walk->raw.data(), tiff.data());
  ASSERT_EQ(walk->Ifds.size(), 3u);
  EXPECT_EQ(walk->Ifds[0].TagCount, 1);
  // EndPosition counts from the IFD's own start to its link: 2 + 12 * 1 = 14 here, and 2 + 12 * 2
  // = 26 for IFD1.
  EXPECT_EQ(walk->Ifds[0].EndPosition, 14);
  EXPECT_EQ(walk->Ifds[0].NextIfdOffset, 26u);
  EXPECT_EQ(walk->Ifds[1].TagCount, 2);
  EXPECT_EQ(walk->Ifds[1].EndPosition, 26);
  EXPECT_EQ(walk->Ifds[1].raw.data(), tiff.data() + 26);
  EXPECT_EQ(walk->Ifds[2].NextIfdOffset, 0u);

  // SetNextIfdOffset writes through to the bytes and keeps the value read.
  walk->Ifds[1].SetNextIfdOffset(0x01020304);
  // IFD1 starts at 26 and its link lies 26 bytes in, so bytes 52 to 55 change, in big-endian
  // order.
  EXPECT_EQ((ByteVec(tiff.begin() + 52, tiff.begin() + 56)), (ByteVec{1, 2, 3, 4}));
  EXPECT_EQ(walk->Ifds[1].NextIfdOffset, 56u);
}

TEST(ParseTiff, LinkFurtherThanTheRestOfTheDataEndsTheChain) {
  // IFD0 at 8 with 0 tags (6 bytes); the data is 20 bytes, so 12 bytes from IFD0 to the end.
  const TiffWriter w(false);
  // 13 is the first value over the limit of 12. An empty IFD of zeros would even fit at offset 13,
  // so only the limit keeps the walk at one directory.
  for (std::uint32_t link : {13u, 100u, 0xFFFFFFFFu}) {
    ByteVec tiff = Str("II");
    w.U16(tiff, 42);
    w.U32(tiff, 8);
    w.Ifd(tiff, 0, link);
    tiff.resize(20, 0);
    auto walk = parseTiff(tiff);
    ASSERT_TRUE(walk.has_value()) << link;
    ASSERT_EQ(walk->Ifds.size(), 1u) << link;
    // A refused link is reported as 0, as if the chain ended there, not as the value stored in the
    // data.
    EXPECT_EQ(walk->Ifds[0].NextIfdOffset, 0u) << link;
  }
}

// Builds an EXIF payload from hand-written TIFF data.
ByteVec ExifOf(const ByteVec& tiff) { return Cat({Str("Exif"), {0, 0}, tiff}); }

// One payload with the result it must give. Some rows are valid or merely odd, so `want` and `cut`
// are independent: success without a cut is a normal outcome.
struct MalformedCase {
  const char* name;
  ByteVec payload;  // the EXIF segment's payload
  Error want;       // empty: success
  bool cut;         // whether the segment changes
};

class StripThumbnailMalformedTest : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(StripThumbnailMalformedTest, GivesItsResultAndNeverReadsOutside) {
  const MalformedCase& c = GetParam();
  const ByteVec input = WithExif(c.payload);
  auto parsed = ParseJPGChunks(input);
  ASSERT_TRUE(parsed.has_value());
  ASSERT_NE(parsed->GetExif(), nullptr);
  std::string out;
  Error err = parsed->StripThumbnail(Collect(out));
  // The stream must still be writable after an error, so the checks go on whatever the result was.
  EXPECT_EQ(err, c.want) << err.Text();
  auto written = parsed->Bytes();
  ASSERT_TRUE(written.has_value());
  if (c.cut) {
    EXPECT_LT(written->size(), input.size());
    EXPECT_NE(out.find("get exif after"), std::string::npos);
  } else {
    EXPECT_EQ((*written), input);
    // The logged length is the payload plus 2 marker bytes and 2 length bytes; the 5-byte payload
    // of ExifHeaderOnly logs "get exif 9". No second line may follow when nothing was cut.
    EXPECT_EQ(out, "get exif " + std::to_string(c.payload.size() + 4) + "\n");
  }
}

// Writes the 8-byte header and then the pieces back to back, so the first piece sits at offset 8.
// `ifd0_at` is written unchecked, which lets a case point it outside the data.
ByteVec LeTiff(std::uint32_t ifd0_at, std::initializer_list<ByteVec> rest) {
  const TiffWriter w(false);
  ByteVec tiff = Str("II");
  w.U16(tiff, 42);
  w.U32(tiff, ifd0_at);
  for (const ByteVec& r : rest) tiff.insert(tiff.end(), r.begin(), r.end());
  return tiff;
}

// Takes 6 + 12 * tags bytes. An empty IFD at 8 therefore ends at 14, the link value many cases use
// for IFD1.
ByteVec LeIfd(std::uint16_t tags, std::uint32_t link) {
  ByteVec out;
  TiffWriter(false).Ifd(out, tags, link);
  return out;
}

ByteVec NoIfd1() {
  ExifLayout layout;
  layout.with_ifd1 = false;
  return MakeExif(layout).payload;
}

const Error kOk;

// Trailing zero bytes in the cyclic cases keep each link within the limit, so the cycle itself is
// what ends the walk. In LongerCycle the IFDs sit at 8, 14 and 20 of 34 bytes, and the last link,
// 14, just equals the 14 bytes left from offset 20. These cases are still cut, because IFD1 at 14
// starts right where IFD0 ends.
INSTANTIATE_TEST_SUITE_P(
    Cases, StripThumbnailMalformedTest,
    ::testing::Values(
        MalformedCase{"Ifd0Only", NoIfd1(), kOk, false},
        MalformedCase{"ExifHeaderOnly", Cat({Str("Exif"), {0}}), ErrTiffTooShort, false},
        MalformedCase{"ExifHeaderWithoutTiff", Cat({Str("Exif"), {0, 0}}), ErrTiffTooShort, false},
        MalformedCase{"SevenTiffBytes", ExifOf(Cat({Str("II"), {42, 0, 8, 0, 0}})), ErrTiffTooShort,
                      false},
        MalformedCase{"Not42", ExifOf(Cat({Str("II"), {43, 0, 8, 0, 0, 0}, LeIfd(0, 0)})),
                      ErrNotTiff, false},
        MalformedCase{"42InTheWrongOrder",
                      ExifOf(Cat({Str("MM"), {42, 0, 0, 0, 0, 8}, LeIfd(0, 0)})), ErrNotTiff,
                      false},
        MalformedCase{"Ifd0AtTheEnd", ExifOf(LeTiff(8, {})), ErrIfdOutOfBounds, false},
        MalformedCase{"Ifd0PastTheEnd", ExifOf(LeTiff(0xFFFFFFF0u, {LeIfd(0, 0)})),
                      ErrIfdOutOfBounds, false},
        MalformedCase{"Ifd0CountCutOff", ExifOf(LeTiff(8, {{1}})), ErrIfdOutOfBounds, false},
        MalformedCase{"Ifd0EntriesRunPastTheEnd", ExifOf(LeTiff(8, {{3, 0}, ByteVec(30, 0)})),
                      ErrIfdOutOfBounds, false},
        MalformedCase{"Ifd0LinkCutOff", ExifOf(LeTiff(8, {{0, 0, 0, 0}})), ErrIfdOutOfBounds,
                      false},
        // 5462 entries put EndPosition at (2 + 65544) mod 65536 = 10, inside the data; the
        // entries themselves still do not fit.
        MalformedCase{"HugeCountWraps", ExifOf(LeTiff(8, {{0x56, 0x15}, ByteVec(200, 0)})),
                      ErrIfdOutOfBounds, false},
        MalformedCase{"Ifd1LinkPastTheData", ExifOf(LeTiff(8, {LeIfd(0, 5000), ByteVec(10, 0)})),
                      kOk, false},
        // A link is followed up to the number of bytes from its own IFD to the end (16 here).
        MalformedCase{"LinkAtTheLimitIsFollowed",
                      ExifOf(LeTiff(8, {LeIfd(0, 16), {0, 0}, LeIfd(0, 0), {0, 0}})), kOk, true},
        MalformedCase{"LinkPastTheLimitEndsTheChain",
                      ExifOf(LeTiff(8, {LeIfd(0, 17), {0, 0}, LeIfd(0, 0), {0, 0}})), kOk, false},
        MalformedCase{"Ifd1EntriesRunPastTheEnd",
                      ExifOf(LeTiff(8, {LeIfd(0, 14), {5, 0}, ByteVec(20, 0)})), ErrIfdOutOfBounds,
                      false},
        MalformedCase{"Ifd0LinksToItself", ExifOf(LeTiff(8, {LeIfd(2, 8)})), kOk, false},
        // IFD1 at 8, IFD0 at 20 linking back to it: cutting at 8 would drop IFD0 as well.
        MalformedCase{"Ifd1StoredBeforeIfd0KeepsTheSegment",
                      ExifOf(LeTiff(20, {LeIfd(0, 0), ByteVec(6, 0), LeIfd(0, 8), ByteVec(10, 0)})),
                      ErrIfd1BeforeIfd0End, false},
        MalformedCase{"Ifd1LinksBackToIfd0",
                      ExifOf(LeTiff(8, {LeIfd(0, 14), LeIfd(0, 8), ByteVec(8, 0)})), kOk, true},
        MalformedCase{"Ifd1LinksToItself",
                      ExifOf(LeTiff(8, {LeIfd(0, 14), LeIfd(0, 14), ByteVec(8, 0)})), kOk, true},
        MalformedCase{"LongerCycle",
                      ExifOf(LeTiff(8, {LeIfd(0, 14), LeIfd(0, 20), LeIfd(0, 14), ByteVec(8, 0)})),
                      kOk, true}),
    [](const ::testing::TestParamInfo<MalformedCase>& info) { return info.param.name; });

// An EXIF segment without IFD1 ends the whole run with success, so the second segment keeps its
// thumbnail and is not even logged.
TEST(StripThumbnail, StopsAfterTheFirstExifWithoutThumbnail) {
  const ByteVec first = Seg(0xE1, NoIfd1());
  const ByteVec second = Seg(0xE1, MakeExif({}).payload);
  const ByteVec input = Cat({kSOI, first, second, Seg(0xDA, {1}), ScanData(), kEOI});
  auto parsed = ParseJPGChunks(input);
  std::string out;
  EXPECT_FALSE(parsed->StripThumbnail(Collect(out)));
  EXPECT_EQ(out, "get exif " + std::to_string(first.size()) + "\n");
  EXPECT_EQ(parsed->Bytes().value(), input);
}

// After a successful cut the run moves on to the next EXIF segment; an error stops it without
// undoing what was done.
TEST(StripThumbnail, AnErrorKeepsEarlierCutsAndLaterSegments) {
  const ExifPayload good = MakeExif({});
  const ByteVec broken = ExifOf(Cat({Str("II"), {7, 0, 8, 0, 0, 0}, LeIfd(0, 0)}));
  const ByteVec third = MakeExif({}).payload;
  const ByteVec input = Cat({kSOI, Seg(0xE1, good.payload), Seg(0xE1, broken), Seg(0xE1, third),
                             Seg(0xDA, {1}), ScanData(), kEOI});
  auto parsed = ParseJPGChunks(input);
  std::string out;
  EXPECT_EQ(parsed->StripThumbnail(Collect(out)), ErrNotTiff);
  // SOI is chunk 0, so the three EXIF segments are chunks 1 to 3.
  EXPECT_EQ(parsed->Chunks[1]->Data().size(), 6 + good.ifd1_offset);
  EXPECT_EQ(parsed->Chunks[2]->Data(), broken);
  EXPECT_EQ(parsed->Chunks[3]->Data(), third);
  // The shortened segment is 4 + 6 + ifd1_offset bytes long, hence the + 10. The broken payload
  // has 20 bytes and logs 24, with no "after" line; the third segment logs nothing.
  EXPECT_EQ(out, "get exif " + std::to_string(good.payload.size() + 4) + "\nget exif after " +
                     std::to_string(good.ifd1_offset + 10) + "\nget exif " +
                     std::to_string(broken.size() + 4) + "\n");
}

// Near misses only: a key with a space after "Exif", and a proper EXIF payload under marker 0xE2
// instead of 0xE1. Each carries a thumbnail that would be cut if the match were looser.
TEST(StripThumbnail, ListWithoutExifIsLeftAlone) {
  const ByteVec not_exif_key = Seg(0xE1, Cat({Str("Exif "), {0, 0}, MakeExif({}).payload}));
  const ByteVec input = Cat({kSOI, App0Jfif(), Xmp(), not_exif_key, Seg(0xE2, MakeExif({}).payload),
                             Seg(0xDA, {1}), ScanData(), kEOI});
  auto parsed = ParseJPGChunks(input);
  std::string out;
  EXPECT_FALSE(parsed->StripThumbnail(Collect(out)));
  EXPECT_EQ(out, "");
  EXPECT_EQ(parsed->Bytes().value(), input);
}

}  // namespace
}  // namespace app::image::meta
