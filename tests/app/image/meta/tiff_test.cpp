// TIFF entries and directories of the EXIF reader: every read failure of an entry with its text,
// values claimed larger than the data (no allocation), integer conversion in both byte orders,
// the tolerant entry list (the link is read wherever a broken entry left off) and the chain
// guards.
#include "app/image/meta/tiff.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/exif_fixture.h"
#include "support/img_test_support.h"

namespace app::image::meta::tiff {
namespace {

using exif_fixture::Bytes;
using exif_fixture::TiffBuilder;
using test_support::ErrorText;

// Little-endian entry bytes: id, type, count, then `tail` (the value field, whole or cut).
Bytes EntryBytes(std::uint16_t id, std::uint16_t type, std::uint32_t count, Bytes tail) {
  // The casts keep the low byte of each shift; braces would refuse the narrowing without them.
  Bytes out{static_cast<std::uint8_t>(id),          static_cast<std::uint8_t>(id >> 8),
            static_cast<std::uint8_t>(type),        static_cast<std::uint8_t>(type >> 8),
            static_cast<std::uint8_t>(count),       static_cast<std::uint8_t>(count >> 8),
            static_cast<std::uint8_t>(count >> 16), static_cast<std::uint8_t>(count >> 24)};
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// A field with no bytes left gives "EOF", one that is partly there "unexpected EOF". Texts are
// compared whole, so rewording an error in the reader breaks these rows.
TEST(TiffDecodeTag, FailuresNameTheFieldThatCouldNotBeRead) {
  // Values of up to 4 bytes sit in the entry, larger ones behind an offset, and the two fail with
  // different texts: two shorts (4 bytes) are read inline, two longs (8 bytes) through the offset.
  // In "value past the end" the offset 12 is exactly the end of the 12-byte entry. The 0xFFFFFFFE
  // counts pass the check for all bits set and claim 17179869176 and 34359738352 bytes, sizes that
  // do not fit in 32 bits.
  const struct {
    const char* name;
    Bytes bytes;
    std::string want;
  } cases[] = {
      {"nothing", {}, "tiff: tag id read failed: EOF"},
      {"half an id", {0x01}, "tiff: tag id read failed: unexpected EOF"},
      {"id only", {0x01, 0x01}, "tiff: tag type read failed: EOF"},
      {"count cut",
       {0x01, 0x01, 0x04, 0x00, 0x01, 0x00},
       "tiff: tag component count read failed: unexpected EOF"},
      {"all count bits set", EntryBytes(0x0100, 4, 0xFFFFFFFFu, {0, 0, 0, 0}),
       "invalid Count offset in tag"},
      {"count 0", EntryBytes(0x0100, 4, 0, {0, 0, 0, 0}), "zero length tag value"},
      {"unknown type", EntryBytes(0x0100, 13, 1, {0, 0, 0, 0}), "zero length tag value"},
      {"type 0", EntryBytes(0x0100, 0, 1, {0, 0, 0, 0}), "zero length tag value"},
      {"value offset missing", EntryBytes(0x0100, 4, 2, {}),
       "tiff: tag value offset read failed: EOF"},
      {"value past the end", EntryBytes(0x0100, 4, 2, {0x0C, 0, 0, 0}),
       "tiff: short read of tag value"},
      {"16 GiB claimed", EntryBytes(0x0100, 4, 0xFFFFFFFEu, {0, 0, 0, 0}),
       "tiff: short read of tag value"},
      {"32 GiB of doubles claimed", EntryBytes(0x0100, 12, 0xFFFFFFFEu, {0, 0, 0, 0}),
       "tiff: short read of tag value"},
      {"inline value missing", EntryBytes(0x0100, 3, 2, {}), "tiff: tag offset read failed: EOF"},
      {"inline value cut", EntryBytes(0x0100, 3, 2, {7, 0, 8}),
       "tiff: tag offset read failed: unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh reader for each case, since decoding moves its position.
    Reader r(c.bytes);
    EXPECT_EQ(ErrorText(DecodeTag(r, ByteOrder::kLittleEndian)), c.want);
  }
}

// Both rounds store the same numbers in opposite byte orders, so one set of expectations serves
// both.
TEST(TiffDecodeTag, ValuesConvertInTheirByteOrder) {
  for (const bool big : {false, true}) {
    SCOPED_TRACE(big ? "MM" : "II");
    const ByteOrder order = big ? ByteOrder::kBigEndian : ByteOrder::kLittleEndian;
    TiffBuilder t(big);
    // Blobs go in before the directory because its entries need their offsets. Three entries share
    // this one, to show that the type alone decides how the bytes are read.
    const std::uint32_t shorts = t.AddBlob(big ? Bytes{0xFF, 0xFE, 0x00, 0x07, 0x80, 0x00}
                                               : Bytes{0xFE, 0xFF, 0x07, 0x00, 0x00, 0x80});
    // The explicit length 8 keeps the bytes after the NUL, which a plain C string would lose.
    // StringVal has to stop at that NUL.
    const std::uint32_t text = t.AddBlob(exif_fixture::Text(std::string_view("Cam\0junk", 8)));
    const std::uint32_t dir = t.AddIfd({
        t.At(0x0001, kSShort, 3, shorts),              // -2, 7, -32768
        t.At(0x0002, kShort, 3, shorts),               // 65534, 7, 32768
        t.Long(0x0003, 0xFFFFFFFFu),                   // 4294967295
        t.At(0x0004, kSLong, 1, 0xFFFFFFFFu),          // -1
        t.Short(0x0005, 0x1234),                       // inline, first two bytes
        t.At(0x0006, kAscii, 8, text),                 // "Cam"
        t.At(0x0007, kRational, 1, shorts),            // not an integer
        {0x0008, kByte, 3, {0x01, 0x02, 0xFF, 0x99}},  // inline bytes, filler skipped
    });
    // The reader starts at the directory, yet value offsets count from the start of the data. It
    // also has to come back after each distant value, or the next entry would be read from the
    // wrong place.
    Reader r(t.bytes(), dir);
    const auto d = DecodeDir(r, order);
    ASSERT_TRUE(d.has_value()) << ErrorText(d);
    ASSERT_EQ(d->Tags.size(), 8u);
    const auto& tags = d->Tags;
    // The bits 0xFFFE are -2 as a signed short and 65534 as an unsigned one in the next entry.
    EXPECT_EQ(tags[0].Int(0).value(), -2);
    EXPECT_EQ(tags[0].Int(1).value(), 7);
    EXPECT_EQ(tags[0].Int(2).value(), -32768);
    EXPECT_EQ(ErrorText(tags[0].Int(3)), "tiff: value index 3 out of range");
    EXPECT_EQ(tags[1].Int(0).value(), 65534);
    EXPECT_EQ(tags[1].Int(2).value(), 32768);
    EXPECT_EQ(tags[1].ValOffset, shorts);
    // Int has to return more than 32 bits: the same four 0xFF bytes are 4294967295 as an unsigned
    // long and -1 as a signed one.
    EXPECT_EQ(tags[2].Int(0).value(), 4294967295);
    EXPECT_EQ(tags[3].Int(0).value(), -1);
    // A short fills the first two bytes of the value field in either order; reading all four as
    // one number would give 0x12340000 for "MM".
    EXPECT_EQ(tags[4].Int(0).value(), 0x1234);
    EXPECT_EQ(tags[5].StringVal(), "Cam");
    EXPECT_EQ(tags[5].format, Format::kString);
    EXPECT_EQ(ErrorText(tags[5].Int(0)), "cannot convert tag type 'ascii' into 'int'");
    EXPECT_EQ(tags[6].format, Format::kRational);
    EXPECT_EQ(ErrorText(tags[6].Int(0)), "cannot convert tag type 'rational' into 'int'");
    EXPECT_EQ(tags[7].Int(2).value(), 255);
    // Val holds count * size bytes, here 3, so the filler byte 0x99 is left out.
    EXPECT_EQ(tags[7].Val.size(), 3u);
    EXPECT_EQ(d->Next, 0);
  }
}

TEST(TiffDecodeDir, ABrokenEntryEndsTheListAndTheLinkIsReadWhereItStopped) {
  // Entry 2 has count 0: its id, type and count are consumed, so its value field (0x1234) is
  // taken as the link; entry 3 and the real link (0) are never read.
  TiffBuilder t;
  const std::uint32_t dir =
      t.AddIfd({t.Long(0x0100, 1), t.At(0x0101, kLong, 0, 0x1234), t.Long(0x0102, 3)}, 0);
  Reader r(t.bytes(), dir);
  const auto d = DecodeDir(r, ByteOrder::kLittleEndian);
  // The broken entry is not reported: the directory succeeds with the entries read before it.
  ASSERT_TRUE(d.has_value()) << ErrorText(d);
  ASSERT_EQ(d->Tags.size(), 1u);
  EXPECT_EQ(d->Tags[0].Id, 0x0100);
  // After 8 of the entry's 12 bytes the reader stands on 34 12 00 00, which it takes for the link.
  EXPECT_EQ(d->Next, 0x1234);
}

TEST(TiffDecodeDir, CountAndLinkFailures) {
  {
    // A negative count (0x8000) means no entries; the link follows the count.
    const Bytes bytes{0x00, 0x80, 0x2A, 0x00, 0x00, 0x00};
    // 0x8000 is -32768 as a signed 16-bit count, so the entry loop does not run. Taken as unsigned
    // it would ask for 32768 entries.
    Reader r(bytes);
    const auto d = DecodeDir(r, ByteOrder::kLittleEndian);
    ASSERT_TRUE(d.has_value()) << ErrorText(d);
    EXPECT_TRUE(d->Tags.empty());
    EXPECT_EQ(d->Next, 42);
  }
  {
    const Bytes bytes{0x00};
    Reader r(bytes);
    EXPECT_EQ(ErrorText(DecodeDir(r, ByteOrder::kLittleEndian)),
              "tiff: failed to read IFD tag count: unexpected EOF");
  }
  {
    // The count of 0 is complete, but only 2 of the link's 4 bytes follow.
    const Bytes bytes{0x00, 0x00, 0x01, 0x02};
    Reader r(bytes);
    EXPECT_EQ(ErrorText(DecodeDir(r, ByteOrder::kLittleEndian)),
              "tiff: falied to read offset to next IFD: unexpected EOF");
  }
}

// Copies the bytes into a shared read-only buffer, the form Decode is given here, so callers can
// pass a temporary list.
std::shared_ptr<const std::vector<std::uint8_t>> Share(const Bytes& bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(bytes);
}

TEST(TiffDecode, ChainsAreFollowedAndGuarded) {
  {
    TiffBuilder t(true);
    // Built from the last directory to the first, because AddIfd needs the offset of the next one.
    // The links therefore point backwards in the data, which is allowed as long as no directory
    // repeats.
    const std::uint32_t c = t.AddIfd({t.Long(0x0103, 3)});
    const std::uint32_t b = t.AddIfd({t.Long(0x0102, 2)}, c);
    t.SetFirstIfd(t.AddIfd({t.Long(0x0100, 1), t.Long(0x0101, 1)}, b));
    const auto got = Decode(Share(t.bytes()));
    ASSERT_TRUE(got.has_value()) << ErrorText(got);
    EXPECT_EQ(got->Order, ByteOrder::kBigEndian);
    ASSERT_EQ(got->Dirs.size(), 3u);
    EXPECT_EQ(got->Dirs[0].Tags.size(), 2u);
    // Value 3 belongs to the directory added first, so Dirs follows the links and not the order in
    // the data.
    EXPECT_EQ(got->Dirs[2].Tags[0].Int(0).value(), 3);
  }
  {
    // A chain of distinct directories longer than any EXIF block is refused.
    TiffBuilder t;
    std::uint32_t next = 0;
    // The <= makes kMaxDirs + 1 directories, one too many. Each has its own offset, so the length
    // guard has to stop the walk, not the recursion guard.
    for (std::size_t i = 0; i <= kMaxDirs; ++i) next = t.AddIfd({t.Long(0x0100, 1)}, next);
    t.SetFirstIfd(next);
    EXPECT_EQ(ErrorText(Decode(Share(t.bytes()))), "tiff: too many IFDs");
  }
  {
    // One directory's link pointing at the next-but-one earlier one.
    TiffBuilder t;
    const std::uint32_t a = t.AddIfd({t.Long(0x0100, 1)});
    const std::uint32_t b = t.AddIfd({t.Long(0x0100, 1)}, a);
    const std::uint32_t c = t.AddIfd({t.Long(0x0100, 1)}, b);
    // The first directory can only be linked once the last exists. The chain is c, b, a and c
    // again, a loop that comparing a directory with just its predecessor would miss.
    t.SetNext(a, c);
    t.SetFirstIfd(c);
    EXPECT_EQ(ErrorText(Decode(Share(t.bytes()))), "tiff: recursive IFD");
  }
  // The header is checked in order: byte order, marker 42, then the first offset, of which the
  // last case has 2 of 4 bytes.
  EXPECT_EQ(ErrorText(Decode(Share({}))), "tiff: could not read tiff byte order");
  EXPECT_EQ(ErrorText(Decode(Share({'I', 'I', 43, 0, 8, 0, 0, 0}))),
            "tiff: could not find special tiff marker");
  EXPECT_EQ(ErrorText(Decode(Share({'I', 'I', 42, 0, 8, 0}))),
            "tiff: could not read offset to first IFD");
}

}  // namespace
}  // namespace app::image::meta::tiff
