// The EXIF reader through GetThumbnail: the thumbnail bytes of camera-like EXIF blocks in JPEG,
// raw EXIF and TIFF streams, and the exact error of every way a block can be broken (search,
// header, directory chain, sub-directories, thumbnail tags).
#include "app/image/meta/exif.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/image/meta/exif_thumbnail.h"
#include "support/exif_fixture.h"
#include "support/img_test_support.h"

namespace app::image::meta {
namespace {

using app::base::BytesReader;
using app::image::meta::GetThumbnail;
using test_support::ErrorText;
using test_support::MakeJPEG;
using namespace exif_fixture;

// The carrier picture is built once, on the first call, and shared by reference. It has no APP1 of
// its own: the "JPEG without APP1" case depends on that, and so does each case that expects its
// inserted segment to be the first one found.
const Bytes& MainJpeg() {
  static const Bytes jpeg = MakeJPEG(32, 24);
  return jpeg;
}

const Bytes& ThumbJpeg() {
  // The size differs from MainJpeg's, so a reader that handed back the outer picture would fail
  // the comparison.
  static const Bytes jpeg = MakeJPEG(16, 12);
  return jpeg;
}

std::expected<Bytes, Error> Thumbnail(const Bytes& stream) {
  BytesReader r(stream);
  return GetThumbnail(r);
}

// Takes a snapshot of the block as it stands now. Edits to x.tiff must come before the call; later
// ones do not reach the returned stream.
Bytes InJpeg(const CameraExif& x) {
  return WithSegments(MainJpeg(), {ExifSegment(x.tiff.bytes())});
}

TEST(ExifThumbnail, CameraBlockInEveryContainerYieldsTheStoredBytes) {
  const CameraExif le(ThumbJpeg(), false);
  const CameraExif be(ThumbJpeg(), true);
  // The explicit length keeps the two NULs; without it the view would stop at the first one and
  // hold 4 bytes instead of 6.
  Bytes raw_exif = Text(std::string_view("Exif\0\0", 6));
  raw_exif.insert(raw_exif.end(), le.tiff.bytes().begin(), le.tiff.bytes().end());
  // A segment's length field counts its own two bytes, so 00 04 leaves two bytes of payload.
  const Bytes app0{0xFF, 0xE0, 0x00, 0x04, 0x4A, 0x46};
  const Bytes empty_app1{0xFF, 0xE1, 0x00, 0x02};  // zero payload: the search goes on
  const struct {
    const char* name;
    Bytes stream;
  } cases[] = {
      {"JPEG little-endian", InJpeg(le)},
      {"JPEG big-endian", InJpeg(be)},
      {"after APP0 and an empty APP1",
       WithSegments(MainJpeg(), {app0, empty_app1, ExifSegment(le.tiff.bytes())})},
      {"raw EXIF", raw_exif},
      {"bare TIFF", le.tiff.bytes()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = Thumbnail(c.stream);
    ASSERT_TRUE(got.has_value()) << ErrorText(got);
    EXPECT_EQ(*got, ThumbJpeg());
  }
}

TEST(ExifThumbnail, BrokenEntriesEndOnlyTheirOwnDirectory) {
  // A count-0 entry in the EXIF sub-IFD drops the rest of that directory, nothing else.
  const CameraExif in_exif(ThumbJpeg(), false, {.exif = {{0x9000, 7, 0, 0}, {0x9209, 3, 1, 1}}});
  const auto ok = Thumbnail(InJpeg(in_exif));
  ASSERT_TRUE(ok.has_value()) << ErrorText(ok);
  EXPECT_EQ(*ok, ThumbJpeg());

  // The same entry ahead of the thumbnail tags of IFD1 drops them: no thumbnail.
  const CameraExif in_ifd1(ThumbJpeg(), false, {.ifd1_front = {{0x011A, 5, 0, 0}}});
  // The offset tag is looked up before the length tag, so it is the one named when both are gone.
  EXPECT_EQ(ErrorText(Thumbnail(InJpeg(in_ifd1))),
            "exif: tag \"ThumbJPEGInterchangeFormat\" is not present");

  // A value stored past the end is a broken entry too. Its 12 bytes were read, so IFD1's link is
  // taken from the first 4 bytes of the next entry (Compression: 03 01 03 00), far past the end.
  const CameraExif far_value(ThumbJpeg(), false, {.ifd1_front = {{0x011A, 5, 1, 0xFFFF0}}});
  // Read little-endian, 03 01 03 00 is offset 0x00030103, or 196867. The trailing space belongs to
  // the message.
  EXPECT_EQ(ErrorText(Thumbnail(InJpeg(far_value))),
            "exif: decode failed (tiff: seek offset after EOF) ");
}

TEST(ExifThumbnail, DecodedFieldsCarryTheirNamesAndValues) {
  const CameraExif x(ThumbJpeg(), true, {.ifd0 = {{0xFFFE, 4, 1, 7}}});
  const Bytes stream = InJpeg(x);
  BytesReader r(stream);
  const auto decoded = exif::Decode(r);
  ASSERT_TRUE(decoded.has_value()) << ErrorText(decoded);
  const exif::Exif& e = *decoded;
  // Raw() starts at the byte order mark: the six-byte "Exif\0\0" intro of the segment is not
  // counted.
  EXPECT_EQ(e.Raw().size(), x.tiff.bytes().size());
  EXPECT_EQ(e.Get("Make").value().StringVal(), "Camera 01");
  EXPECT_EQ(e.Get("ExposureTime").value().Type, tiff::kRational);  // from the EXIF sub-IFD
  EXPECT_EQ(ErrorText(e.Get("Compression")), "exif: tag \"Compression\" is not present")
      << "IFD1 names only the thumbnail tags";
  // Thumbnail offsets count from the start of the TIFF data, not from the start of the JPEG.
  EXPECT_EQ(e.Get("ThumbJPEGInterchangeFormat").value().Int(0).value(), x.thumbnail);
  EXPECT_EQ(e.Fields().size(), 5u) << "the unknown tag 0xFFFE is skipped";
}

struct BrokenCase {
  const char* name;
  Bytes stream;
  std::string want;
};

// Most cases start from a valid block and spoil one thing in it. Where a scope reuses `x`, its
// edits pile up, so the order of the statements inside that scope matters.
std::vector<BrokenCase> BrokenCases() {
  std::vector<BrokenCase> cases;
  // The stream is stored by value, so a case already added is not touched when `x` is edited again
  // for the next one.
  const auto add = [&cases](const char* name, Bytes stream, std::string want) {
    cases.push_back({name, std::move(stream), std::move(want)});
  };
  // Each call builds a new little-endian block, which keeps the damage done in one scope out of
  // the others.
  const auto camera = [](const Extras& extras = {}) {
    return CameraExif(ThumbJpeg(), false, extras);
  };

  // ---- the first bytes and the search for APP1 ----
  add("empty stream", {}, "exif: error reading 4 byte header, got 0, EOF");
  // A partial read reports "unexpected EOF", while a stream with nothing to read reports plain
  // "EOF".
  add("three bytes", {0xFF, 0xD8, 0xFF},
      "exif: error reading 4 byte header, got 3, unexpected EOF");
  add("JPEG without APP1", MainJpeg(), "EOF");
  // The extra byte makes the stream read FF FF E1. JPEG allows such padding, but the search misses
  // the marker and runs to the end as if there were no APP1.
  add("APP1 behind a fill byte is not found",
      WithSegments(MainJpeg(), {Bytes{0xFF}, ExifSegment(camera().tiff.bytes())}), "EOF");
  // The first APP1 with a payload decides: the valid EXIF segment behind it is not tried. Only an
  // empty APP1 is passed over.
  add("XMP is the first APP1",
      WithSegments(MainJpeg(), {XmpSegment(), ExifSegment(camera().tiff.bytes())}),
      "exif: failed to find exif intro marker");
  // Length 5 less its own two bytes leaves 3 bytes of payload, too few for the six-byte intro.
  add("APP1 payload shorter than the intro",
      WithSegments(MainJpeg(), {Bytes{0xFF, 0xE1, 0x00, 0x05, 'E', 'x', 'i'}}),
      "exif: failed to find exif intro marker");
  add("APP1 length field below 2", WithSegments(MainJpeg(), {Bytes{0xFF, 0xE1, 0x00, 0x01}}),
      "exif: failed to find exif intro marker");
  // The length 0x1000 promises 4094 bytes of payload, but only two follow.
  add("APP1 longer than the stream", {0xFF, 0xD8, 0xFF, 0xE1, 0x10, 0x00, 'E', 'x'},
      "unexpected EOF");
  // Five bytes satisfy the 4 byte header read, so the failure comes from the next step, which
  // needs both NULs.
  add("raw EXIF header cut short", Text(std::string_view("Exif\0", 5)),
      "exif: unexpected raw exif header read error");
  add("raw EXIF header wrong", Text(std::string_view("Exif\0X\0\0", 8)),
      "exif: unexpected raw exif header; got \"Exif\\x00X\", want \"Exif\\x00\\x00\"");

  // ---- the TIFF header and the directory chain ----
  {
    CameraExif x = camera();
    x.tiff.mutable_bytes()[0] = 'X';
    add("wrong byte order mark", InJpeg(x),
        "exif: decode failed (tiff: could not read tiff byte order) ");
  }
  {
    CameraExif x = camera();
    // Byte 2 is the low byte of the little-endian 42.
    x.tiff.mutable_bytes()[2] = 43;
    add("no 42 marker", InJpeg(x),
        "exif: decode failed (tiff: could not find special tiff marker) ");
  }
  // Only the first byte of the two-byte marker is there, which is reported like a wrong marker.
  add("TIFF data of three bytes", WithSegments(MainJpeg(), {ExifSegment(Text("II*"))}),
      "exif: decode failed (tiff: could not find special tiff marker) ");
  add("TIFF data without IFD0 offset",
      WithSegments(MainJpeg(), {ExifSegment({'M', 'M', 0, 42, 0})}),
      "exif: decode failed (tiff: could not read offset to first IFD) ");
  {
    CameraExif x = camera();
    // Size() is the first offset past the data, the smallest one that must be refused.
    x.tiff.SetFirstIfd(x.tiff.Size());
    add("IFD0 at the end", InJpeg(x), "exif: decode failed (tiff: seek offset after EOF) ");
    // As a signed 32-bit number this is -2147483648, so the seek itself fails instead of landing
    // after the end.
    x.tiff.SetFirstIfd(0x80000000u);
    add("IFD0 at a negative offset", InJpeg(x), "exif: decode failed (tiff: seek to IFD failed) ");
    // Offset 0 ends the chain before it starts. The TIFF step accepts that, and the error comes
    // from the parser that runs after it.
    x.tiff.SetFirstIfd(0);
    add("no directory at all", InJpeg(x), "exif: parser 0 failed (Invalid exif data)");
  }
  {
    CameraExif x = camera();
    x.tiff.SetNext(x.ifd1, x.ifd1);
    add("IFD1 links to itself", InJpeg(x), "exif: decode failed (tiff: recursive IFD) ");
    // Replaces the self-link set above, so the loop now spans two directories.
    x.tiff.SetNext(x.ifd1, x.ifd0);
    add("IFD1 links back to IFD0", InJpeg(x), "exif: decode failed (tiff: recursive IFD) ");
  }
  {
    CameraExif x = camera();
    // The chain becomes IFD0, IFD1, EXIF sub-IFD, IFD1. The repeat is neither the first directory
    // nor the one just read, so the check has to remember all visited offsets.
    x.tiff.SetNext(x.ifd1, x.exif_ifd);  // the EXIF sub-IFD becomes IFD2 as well
    x.tiff.SetNext(x.exif_ifd, x.ifd1);
    add("IFD2 links back to IFD1", InJpeg(x), "exif: decode failed (tiff: recursive IFD) ");
  }
  {
    // Cut inside IFD1's second entry: the entry list ends, then the link cannot be read.
    CameraExif x = camera();
    // Keeps the 2-byte entry count, one whole 12-byte entry and 5 bytes of the second.
    Bytes cut(x.tiff.bytes().begin(), x.tiff.bytes().begin() + x.ifd1 + 2 + 12 + 5);
    add("entries cut short", WithSegments(MainJpeg(), {ExifSegment(cut)}),
        "exif: decode failed (tiff: falied to read offset to next IFD: EOF) ");
    // Keeps one of the two count bytes, hence "unexpected EOF" and not "EOF".
    Bytes no_count(x.tiff.bytes().begin(), x.tiff.bytes().begin() + x.ifd1 + 1);
    add("IFD count cut short", WithSegments(MainJpeg(), {ExifSegment(no_count)}),
        "exif: decode failed (tiff: failed to read IFD tag count: unexpected EOF) ");
  }

  // ---- sub-directories ----
  add("GPS pointer past the end", InJpeg(camera({.ifd0 = {{kGpsPointer, 4, 1, 0xFFFF}}})),
      "exif: parser 0 failed (loading GPS sub-IFD: exif: sub-IFD GPSInfoIFDPointer decode "
      "failed: tiff: failed to read IFD tag count: EOF\n)");
  // Type 9 is a signed long, so the value reads as -8 and the seek is refused.
  add("negative GPS pointer", InJpeg(camera({.ifd0 = {{kGpsPointer, 9, 1, 0xFFFFFFF8u}}})),
      "exif: parser 0 failed (loading GPS sub-IFD: exif: seek to sub-IFD GPSInfoIFDPointer "
      "failed: negative position\n)");
  // A sub-IFD offset past the end passes the seek and fails at the first read, unlike an offset in
  // the main chain, which gives "seek offset after EOF".
  add("interoperability pointer in the EXIF sub-IFD past the end",
      InJpeg(camera({.exif = {{kInteropPointer, 4, 1, 0xFFF0}}})),
      "exif: parser 0 failed (loading Interoperability sub-IFD: exif: sub-IFD "
      "InteroperabilityIFDPointer decode failed: tiff: failed to read IFD tag count: EOF\n)");
  {
    CameraExif x = camera({.ifd0 = {{kGpsPointer, 4, 1, 0xFFFF}}});
    // Entry 1 of IFD0 is the EXIF pointer. A failed EXIF directory does not stop the GPS one from
    // being tried: both errors are collected, EXIF first.
    x.tiff.SetField(x.ifd0, 1, 0xFFF0);
    add("EXIF and GPS sub-IFDs both broken", InJpeg(x),
        "exif: parser 0 failed (loading EXIF sub-IFD: exif: sub-IFD ExifIFDPointer decode failed: "
        "tiff: failed to read IFD tag count: EOF\n\nloading GPS sub-IFD: exif: sub-IFD "
        "GPSInfoIFDPointer decode failed: tiff: failed to read IFD tag count: EOF\n)");
  }

  // ---- the thumbnail tags ----
  {
    TiffBuilder t;
    t.SetFirstIfd(t.AddIfd({t.Long(kMake, 1)}));
    add("IFD0 only", WithSegments(MainJpeg(), {ExifSegment(t.bytes())}),
        "exif: tag \"ThumbJPEGInterchangeFormat\" is not present");
  }
  {
    TiffBuilder t;
    // The blob is the little-endian fraction 1/2. A rational takes 8 bytes, more than the 4 an
    // entry can hold, so the entry stores its offset.
    const std::uint32_t ratio = t.AddBlob({1, 0, 0, 0, 2, 0, 0, 0});
    // IFD1 is added before IFD0 because IFD0 needs its offset for the link.
    const std::uint32_t ifd1 = t.AddIfd({t.At(kThumbOffset, 5, 1, ratio), t.Long(kThumbLength, 4)});
    t.SetFirstIfd(t.AddIfd({t.Long(kMake, 1)}, ifd1));
    add("thumbnail offset stored as a rational", WithSegments(MainJpeg(), {ExifSegment(t.bytes())}),
        "cannot convert tag type 'rational' into 'int'");
  }
  {
    TiffBuilder t;
    const std::uint32_t ifd1 = t.AddIfd({t.Long(kThumbOffset, 8)});
    t.SetFirstIfd(t.AddIfd({t.Long(kMake, 1)}, ifd1));
    add("thumbnail length missing", WithSegments(MainJpeg(), {ExifSegment(t.bytes())}),
        "exif: tag \"ThumbJPEGInterchangeFormatLength\" is not present");
  }
  {
    CameraExif x = camera();
    const std::uint32_t size = x.tiff.Size();
    // size - x.thumbnail is the longest length that still fits. With a size of 500 and a thumbnail
    // at 300 that is 200, and 201 would end at 501.
    x.tiff.SetField(x.ifd1, x.length_index, size - x.thumbnail + 1);
    add("thumbnail one byte past the end", InJpeg(x),
        "exif: thumbnail at offset " + std::to_string(x.thumbnail) + " with length " +
            std::to_string(size - x.thumbnail + 1) + " lies outside the " + std::to_string(size) +
            " bytes of EXIF data");
    // Offset and length must be treated as unsigned: the message prints 4294967280, not -16, and
    // their sum does not fit in 32 bits.
    x.tiff.SetField(x.ifd1, x.offset_index, 0xFFFFFFF0u);
    x.tiff.SetField(x.ifd1, x.length_index, 0xFFFFFFF0u);
    add("thumbnail far past the end", InJpeg(x),
        "exif: thumbnail at offset 4294967280 with length 4294967280 lies outside the " +
            std::to_string(size) + " bytes of EXIF data");
  }
  return cases;
}

// Messages are compared whole, so trailing spaces and newlines in `want` count.
TEST(ExifThumbnail, BrokenStreamsFailWithTheirExactError) {
  for (const BrokenCase& c : BrokenCases()) {
    SCOPED_TRACE(c.name);
    const auto got = Thumbnail(c.stream);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

TEST(ExifThumbnail, SubDirectoryProblemsFailTheDecodeThoughIfd1HoldsAThumbnail) {
  const CameraExif x(ThumbJpeg(), false, {.ifd0 = {{kGpsPointer, 4, 1, 0xFFFF}}});
  const Bytes stream = InJpeg(x);
  BytesReader r(stream);
  const auto decoded = exif::Decode(r);
  ASSERT_FALSE(decoded.has_value());
  // The prefix is enough here, as BrokenCases checks the full text for the same pointer.
  EXPECT_TRUE(decoded.error().Text().starts_with("exif: parser 0 failed (loading GPS sub-IFD"))
      << decoded.error().Text();
  EXPECT_FALSE(Thumbnail(InJpeg(x)).has_value());
}

}  // namespace
}  // namespace app::image::meta
