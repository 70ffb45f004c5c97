/*
 * Checks the PNG chunk reader: its CRC against zlib, the parsing of one chunk from a buffer, and
 * the walk over a whole file that looks for a colour chunk. Inputs are PNGs from the encoder with
 * hand-made chunks inserted, so a case differs from a good file in one chosen detail. Many cases
 * concern length fields, since both the parser and the walk depend on them to stay inside the
 * buffer and to move forward.
 */
#include "app/image/meta/png_chunks.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "support/img_test_support.h"

namespace app::image::meta {
namespace {

using test_support::AppendBE32;
using test_support::Bytes;
using test_support::InsertBefore;
using test_support::MakeChunk;
using test_support::MakePNG;
using test_support::ToBytes;
using namespace std::string_view_literals;

// The reference value runs over the type and then the data; the length field is not part of it.
// data must have a non-null pointer even when it is empty, because zlib would otherwise return its
// start value and the type would be lost.
std::uint32_t ZlibCRC(std::string_view type, std::span<const std::uint8_t> data) {
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(type.data()), static_cast<uInt>(type.size()));
  return static_cast<std::uint32_t>(crc32(crc, data.data(), static_cast<uInt>(data.size())));
}

std::uint32_t BE32(std::span<const std::uint8_t> b) {
  // Bytes are widened before the shift, since a byte promoted to int would overflow at 24 bits.
  // The caller has to supply at least four bytes.
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         b[3];
}

TEST(PNGCRC32Test, MatchesZlibIncludingContinuation) {
  Bytes data;
  for (int i = 0; i < 1000; ++i) data.push_back(static_cast<std::uint8_t>(i * 31 + 7));
  const std::uint32_t expected = static_cast<std::uint32_t>(
      crc32(crc32(0L, Z_NULL, 0), data.data(), static_cast<uInt>(data.size())));
  EXPECT_EQ(PNGCRC32(data), expected);
  const std::span<const std::uint8_t> all(data);
  // The second argument is the CRC of the bytes that came before. Feeding 300 bytes and then the
  // other 700 must equal one pass over the 1000.
  EXPECT_EQ(PNGCRC32(all.subspan(300), PNGCRC32(all.first(300))), expected);
  EXPECT_EQ(PNGCRC32({}), 0u);
}

TEST(ParsePNGChunkTest, ReadsIHDROfARealPNGAsAViewOfTheBuffer) {
  const Bytes png = MakePNG(640, 480);
  // ParsePNGChunk expects its buffer to begin at a chunk's length field, so the 8-byte signature
  // is cut off first.
  const std::span<const std::uint8_t> rest = std::span(png).subspan(8);
  const auto parsed = ParsePNGChunk(rest);
  ASSERT_TRUE(parsed.has_value());
  const PNGChunk& chunk = *parsed;
  EXPECT_EQ(chunk.TypeName(), "IHDR");
  ASSERT_EQ(chunk.data.size(), 13u);
  // Length and type take four bytes each, so the data starts at offset 8. Equal pointers prove
  // that nothing was copied, which also means png must outlive the chunk.
  EXPECT_EQ(chunk.data.data(), rest.data() + 8) << "data must refer to the parsed buffer";
  EXPECT_EQ(BE32(chunk.data.first(4)), 640u);
  EXPECT_EQ(BE32(chunk.data.subspan(4, 4)), 480u);
  // 4 for the length, 4 for the type, 13 for the data and 4 for the CRC make 25, the distance to
  // the next chunk.
  EXPECT_EQ(chunk.Length(), 25u);
  EXPECT_EQ(chunk.crc, ZlibCRC("IHDR", chunk.data));
}

TEST(ParsePNGChunkTest, EmptyChunkHasLength12) {
  const Bytes iend = MakeChunk("IEND", Bytes{});
  Bytes buffer = iend;
  buffer.push_back(0x42);  // bytes after the chunk are not part of it
  const auto parsed = ParsePNGChunk(buffer);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->Length(), 12u);
  EXPECT_TRUE(parsed->data.empty());
  EXPECT_EQ(parsed->TypeName(), "IEND");
  // An empty span that points into the buffer: zlib reads a null pointer as "start afresh".
  EXPECT_EQ(parsed->crc, ZlibCRC("IEND", std::span<const std::uint8_t>(buffer).subspan(8, 0)));
}

TEST(ParsePNGChunkTest, BufferThatCannotHoldTheAnnouncedChunkIsLenError) {
  // Here total is the size of the whole buffer, whatever the length field claims. A chunk needs
  // length + 12 bytes, so (0, 11) and (5, 16) each fall one byte short; the filler is there to
  // reach the size.
  const auto with_length = [](std::uint32_t length, std::size_t total) {
    Bytes b;
    AppendBE32(b, length);
    b.insert(b.end(), {'t', 'E', 'X', 't'});
    b.resize(total, 0x61);
    return b;
  };
  const struct {
    const char* name;
    Bytes buffer;
  } cases[] = {
      {"empty", {}},
      {"three bytes", {0, 0, 0}},
      {"zero length, no CRC", with_length(0, 11)},
      {"data one byte short", with_length(5, 16)},
      {"length past the end", with_length(1000, 40)},
      {"length 2^32-1", with_length(0xFFFFFFFFu, 64)},
      // L + 12 wraps to 0 in 32 bits: must not pass as a 12-byte chunk.
      {"length wraps to zero", with_length(0xFFFFFFF4u, 64)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = ParsePNGChunk(c.buffer);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), ErrPNGChunkLength);
    EXPECT_EQ(parsed.error().Text(), "LEN ERROR");
  }
}

TEST(ParsePNGChunkTest, ParsingDoesNotCheckTheCRC) {
  // The third argument replaces the computed CRC. Parsing has to succeed and report the stored
  // value as it is, leaving any comparison to the caller.
  const Bytes buffer = MakeChunk("IHDR", Bytes(13, 1), 0x12345678u);
  const auto parsed = ParsePNGChunk(buffer);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->crc, 0x12345678u);
}

// A PNG made by the encoder (IHDR, IDAT, IEND) with chunks added by hand.
class PNGExistColorProfileTest : public testing::Test {
 protected:
  const Bytes base_ = MakePNG(4, 3);
  const Bytes srgb_ = MakeChunk("sRGB", Bytes{0});
};

TEST_F(PNGExistColorProfileTest, FindsColourChunksAnywhereAmongWellFormedChunks) {
  const Bytes gama = MakeChunk("gAMA", Bytes{0, 0, 0xB1, 0x8F});
  // The sv suffix keeps the embedded zero bytes; as a plain C string the data would end at the
  // first one.
  const Bytes iccp = MakeChunk("iCCP", ToBytes("icc\0\0\x78\x9c\x03\0\0\0\0\x01"sv));
  const Bytes chrm = MakeChunk("cHRM", Bytes(32, 0));
  const Bytes text = MakeChunk("tEXt", "Software\0test"sv);
  Bytes after_iend = base_;
  after_iend.insert(after_iend.end(), srgb_.begin(), srgb_.end());
  Bytes after_idat = InsertBefore(base_, "IEND", srgb_);
  Bytes bad_crc = InsertBefore(base_, "IDAT", MakeChunk("sRGB", Bytes{0}, 0xDEADBEEFu));
  Bytes no_signature = InsertBefore(base_, "IDAT", srgb_);
  // Clears the signature but keeps its 8 bytes, so the chunks behind it stay at their offsets.
  std::fill_n(no_signature.begin(), 8, 0);

  // The walk matches the exact type names sRGB, gAMA and iCCP, case included, and does not stop at
  // IDAT or IEND. cHRM alone is not enough for a yes.
  const struct {
    const char* name;
    Bytes png;
    bool expected;
  } cases[] = {
      {"plain encoder output", base_, false},
      {"sRGB before IDAT", InsertBefore(base_, "IDAT", srgb_), true},
      {"gAMA", InsertBefore(base_, "IDAT", gama), true},
      {"iCCP", InsertBefore(base_, "IDAT", iccp), true},
      {"after tEXt and cHRM", InsertBefore(InsertBefore(base_, "IDAT", text), "IDAT", gama), true},
      {"only cHRM", InsertBefore(base_, "IDAT", chrm), false},
      {"lower-case srgb", InsertBefore(base_, "IDAT", MakeChunk("srgb", Bytes{0})), false},
      {"upper-case SRGB", InsertBefore(base_, "IDAT", MakeChunk("SRGB", Bytes{0})), false},
      {"sRGB after IDAT", after_idat, true},
      {"sRGB after IEND", after_iend, true},
      {"sRGB with a wrong CRC", bad_crc, true},
      {"signature not checked", no_signature, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PNGExistColorProfile(c.png), c.expected);
  }
}

TEST_F(PNGExistColorProfileTest, BrokenOrShortBuffersAnswerFalseUnlessAColourChunkCameFirst) {
  const auto ihdr_end = 8 + 25;
  const Bytes signature_and_ihdr(base_.begin(), base_.begin() + ihdr_end);

  // A chunk whose length field lies (larger than the rest of the file) ends the walk.
  Bytes lying = MakeChunk("tEXt", "abc");
  // Byte 3 is the low byte of the big-endian length, so the claim goes from 3 to 200 while the
  // chunk keeps its real size.
  lying[3] = 200;
  // The inner call puts the sRGB chunk before IEND and the outer one puts the lying chunk before
  // IDAT, so the walk meets the lie first and never reaches the colour chunk.
  const Bytes colour_after_break = InsertBefore(InsertBefore(base_, "IEND", srgb_), "IDAT", lying);
  Bytes colour_before_break = InsertBefore(base_, "IDAT", srgb_);
  colour_before_break.insert(colour_before_break.end(), lying.begin(), lying.end());

  // L + 12 wraps to 0 in 32-bit arithmetic; a walk that took it would never advance.
  Bytes wrapping = signature_and_ihdr;
  AppendBE32(wrapping, 0xFFFFFFF4u);
  wrapping.insert(wrapping.end(), {'t', 'E', 'X', 't', 0, 0, 0, 0});
  // A valid sRGB chunk follows, so a walk that skipped the bad chunk instead of stopping there
  // would wrongly answer true.
  wrapping.insert(wrapping.end(), srgb_.begin(), srgb_.end());

  // The first 8 bytes take the place of the signature. Behind them stand the length 0x1000, or
  // 4096, and the type sRGB with nothing after it: a matching type does not count unless the whole
  // chunk fits.
  Bytes garbage = {'n', 'o', 't', ' ', 'a', ' ', 'P', 'N', 0, 0, 0x10, 0, 's', 'R', 'G', 'B'};
  Bytes truncated_colour = InsertBefore(base_, "IDAT", srgb_);
  // The sRGB chunk sits directly behind IHDR and is 13 bytes long, so the cut at 33 + 13 - 1 = 45
  // takes away just the last byte of its CRC.
  truncated_colour.resize(ihdr_end + srgb_.size() - 1);

  const struct {
    const char* name;
    Bytes png;
    bool expected;
  } cases[] = {
      {"empty", {}, false},
      {"signature only", Bytes(base_.begin(), base_.begin() + 8), false},
      {"nine bytes", Bytes(base_.begin(), base_.begin() + 9), false},
      {"ten bytes", Bytes(base_.begin(), base_.begin() + 10), false},
      {"signature and IHDR", signature_and_ihdr, false},
      {"IHDR and one stray byte",
       [&] {
         Bytes b = signature_and_ihdr;
         b.push_back(0);
         return b;
       }(),
       false},
      {"not chunks after the signature", garbage, false},
      {"colour chunk behind a lying length", colour_after_break, false},
      {"colour chunk before a lying length", colour_before_break, true},
      {"length wrapping to zero", wrapping, false},
      {"colour chunk cut short", truncated_colour, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PNGExistColorProfile(c.png), c.expected);
  }
}

}  // namespace
}  // namespace app::image::meta
