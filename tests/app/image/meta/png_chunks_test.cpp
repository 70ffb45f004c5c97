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

std::uint32_t ZlibCRC(std::string_view type, std::span<const std::uint8_t> data) {
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(type.data()), static_cast<uInt>(type.size()));
  return static_cast<std::uint32_t>(crc32(crc, data.data(), static_cast<uInt>(data.size())));
}

std::uint32_t BE32(std::span<const std::uint8_t> b) {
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
  EXPECT_EQ(PNGCRC32(all.subspan(300), PNGCRC32(all.first(300))), expected);
  EXPECT_EQ(PNGCRC32({}), 0u);
}

TEST(ParsePNGChunkTest, ReadsIHDROfARealPNGAsAViewOfTheBuffer) {
  const Bytes png = MakePNG(640, 480);
  const std::span<const std::uint8_t> rest = std::span(png).subspan(8);
  const ParsedPNGChunk parsed = ParsePNGChunk(rest);
  ASSERT_FALSE(parsed.err);
  const PNGChunk& chunk = parsed.chunk;
  EXPECT_EQ(chunk.TypeName(), "IHDR");
  ASSERT_EQ(chunk.Data().size(), 13u);
  EXPECT_EQ(chunk.Data().data(), rest.data() + 8) << "data must refer to the parsed buffer";
  EXPECT_EQ(BE32(chunk.Data().first(4)), 640u);
  EXPECT_EQ(BE32(chunk.Data().subspan(4, 4)), 480u);
  EXPECT_EQ(chunk.Length(), 25u);
  EXPECT_TRUE(chunk.IsValid());
  EXPECT_FALSE(chunk.IsDirty());
  EXPECT_EQ(chunk.Bytes(), Bytes(rest.begin(), rest.begin() + 25));
}

TEST(ParsePNGChunkTest, EmptyChunkHasLength12AndRoundTrips) {
  const Bytes iend = MakeChunk("IEND", Bytes{});
  Bytes buffer = iend;
  buffer.push_back(0x42);  // bytes after the chunk are not part of it
  const ParsedPNGChunk parsed = ParsePNGChunk(buffer);
  ASSERT_FALSE(parsed.err);
  EXPECT_EQ(parsed.chunk.Length(), 12u);
  EXPECT_TRUE(parsed.chunk.Data().empty());
  EXPECT_TRUE(parsed.chunk.IsValid());
  EXPECT_EQ(parsed.chunk.Bytes(), iend);
  EXPECT_EQ(parsed.chunk.String(), "<IEND {0} []>");
}

TEST(ParsePNGChunkTest, StringListsTypeLengthAndEveryDataByte) {
  const Bytes buffer = MakeChunk("tEXt", Bytes{0, 7, 255, 32});
  const ParsedPNGChunk parsed = ParsePNGChunk(buffer);
  ASSERT_FALSE(parsed.err);
  EXPECT_EQ(parsed.chunk.String(), "<tEXt {4} [0 7 255 32]>");
}

TEST(ParsePNGChunkTest, BufferThatCannotHoldTheAnnouncedChunkIsLenError) {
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
    const ParsedPNGChunk parsed = ParsePNGChunk(c.buffer);
    EXPECT_EQ(parsed.err, ErrPNGChunkLength);
    EXPECT_EQ(parsed.err.Text(), "LEN ERROR");
    EXPECT_EQ(parsed.chunk.TypeName(), "");
    EXPECT_TRUE(parsed.chunk.Data().empty());
    EXPECT_FALSE(parsed.chunk.IsValid()) << "the empty chunk has no 4-byte CRC";
    EXPECT_TRUE(parsed.chunk.Bytes().empty());
  }
}

TEST(PNGChunkTest, SetTypeAcceptsExactlyFourBytes) {
  const Bytes buffer = MakeChunk("tEXt", "abc");
  const struct {
    std::string type;
    Error expected;
  } cases[] = {
      {"sRGB", Error()},
      {"sRG", ErrPNGTypeTooShort},
      {"", ErrPNGTypeTooShort},
      {"sRGBx", ErrPNGTypeTooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    PNGChunk chunk = ParsePNGChunk(buffer).chunk;
    EXPECT_EQ(chunk.SetType(c.type), c.expected);
    if (c.expected) {
      EXPECT_EQ(chunk.TypeName(), "tEXt") << "a refused type leaves the chunk unchanged";
      EXPECT_FALSE(chunk.IsDirty());
      EXPECT_EQ(chunk.Bytes(), buffer);
    } else {
      EXPECT_EQ(chunk.TypeName(), c.type);
      EXPECT_TRUE(chunk.IsDirty());
      const Bytes bytes = chunk.Bytes();
      EXPECT_EQ(BE32(std::span(bytes).last(4)), ZlibCRC(c.type, ToBytes("abc")));
    }
  }
  EXPECT_EQ(ErrPNGTypeTooShort.Text(), "type too short");
  EXPECT_EQ(ErrPNGTypeTooLong.Text(), "type too long");
}

TEST(PNGChunkTest, SetDataRecomputesCRCOnlyWhenAskedWhileBytesAlwaysWritesAFreshOne) {
  const Bytes buffer = MakeChunk("tEXt", "old text");
  PNGChunk chunk = ParsePNGChunk(buffer).chunk;
  Bytes fresh = ToBytes("Comment\0new text, longer"sv);
  chunk.SetData(fresh);
  fresh.assign(fresh.size(), 0);  // the chunk keeps its own copy
  const Bytes expected_data = ToBytes("Comment\0new text, longer"sv);
  const std::uint32_t new_crc = ZlibCRC("tEXt", expected_data);

  EXPECT_TRUE(chunk.IsDirty());
  EXPECT_EQ(Bytes(chunk.Data().begin(), chunk.Data().end()), expected_data);
  EXPECT_EQ(chunk.Length(), expected_data.size() + 12);
  EXPECT_FALSE(chunk.IsValid()) << "the CRC field still holds the old CRC";

  const Bytes written = chunk.Bytes();
  EXPECT_EQ(written, MakeChunk("tEXt", expected_data));
  EXPECT_EQ(BE32(written), expected_data.size());
  EXPECT_TRUE(chunk.IsDirty()) << "Bytes must not change the chunk";
  EXPECT_FALSE(chunk.IsValid());

  EXPECT_EQ(BE32(chunk.CRC()), new_crc);
  EXPECT_FALSE(chunk.IsDirty());
  EXPECT_TRUE(chunk.IsValid());
  EXPECT_EQ(chunk.Bytes(), written);
}

TEST(PNGChunkTest, RefreshCRCFixesTheFieldButKeepsTheDirtyFlag) {
  const Bytes buffer = MakeChunk("gAMA", Bytes{0, 0, 0xB1, 0x8F});
  PNGChunk chunk = ParsePNGChunk(buffer).chunk;
  ASSERT_FALSE(chunk.SetType("cHRM"));
  EXPECT_FALSE(chunk.IsValid());
  chunk.RefreshCRC();
  EXPECT_TRUE(chunk.IsValid());
  EXPECT_TRUE(chunk.IsDirty());
  EXPECT_EQ(chunk.Bytes(), MakeChunk("cHRM", Bytes{0, 0, 0xB1, 0x8F}));
}

TEST(PNGChunkTest, CorruptedCRCIsNotValid) {
  const Bytes buffer = MakeChunk("IHDR", Bytes(13, 1), 0x12345678u);
  const ParsedPNGChunk parsed = ParsePNGChunk(buffer);
  ASSERT_FALSE(parsed.err) << "parsing does not check the CRC";
  EXPECT_FALSE(parsed.chunk.IsValid());
  EXPECT_EQ(parsed.chunk.Bytes(), buffer);
}

// A PNG made by the encoder (IHDR, IDAT, IEND) with chunks added by hand.
class PNGExistColorProfileTest : public testing::Test {
 protected:
  const Bytes base_ = MakePNG(4, 3);
  const Bytes srgb_ = MakeChunk("sRGB", Bytes{0});
};

TEST_F(PNGExistColorProfileTest, FindsColourChunksAnywhereAmongWellFormedChunks) {
  const Bytes gama = MakeChunk("gAMA", Bytes{0, 0, 0xB1, 0x8F});
  const Bytes iccp = MakeChunk("iCCP", ToBytes("icc\0\0\x78\x9c\x03\0\0\0\0\x01"sv));
  const Bytes chrm = MakeChunk("cHRM", Bytes(32, 0));
  const Bytes text = MakeChunk("tEXt", "Software\0test"sv);
  Bytes after_iend = base_;
  after_iend.insert(after_iend.end(), srgb_.begin(), srgb_.end());
  Bytes after_idat = InsertBefore(base_, "IEND", srgb_);
  Bytes bad_crc = InsertBefore(base_, "IDAT", MakeChunk("sRGB", Bytes{0}, 0xDEADBEEFu));
  Bytes no_signature = InsertBefore(base_, "IDAT", srgb_);
  std::fill_n(no_signature.begin(), 8, 0);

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
  lying[3] = 200;
  const Bytes colour_after_break = InsertBefore(InsertBefore(base_, "IEND", srgb_), "IDAT", lying);
  Bytes colour_before_break = InsertBefore(base_, "IDAT", srgb_);
  colour_before_break.insert(colour_before_break.end(), lying.begin(), lying.end());

  // L + 12 wraps to 0 in 32-bit arithmetic; a walk that took it would never advance.
  Bytes wrapping = signature_and_ihdr;
  AppendBE32(wrapping, 0xFFFFFFF4u);
  wrapping.insert(wrapping.end(), {'t', 'E', 'X', 't', 0, 0, 0, 0});
  wrapping.insert(wrapping.end(), srgb_.begin(), srgb_.end());

  Bytes garbage = {'n', 'o', 't', ' ', 'a', ' ', 'P', 'N', 0, 0, 0x10, 0, 's', 'R', 'G', 'B'};
  Bytes truncated_colour = InsertBefore(base_, "IDAT", srgb_);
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
