// The TIFF directory chain inside an EXIF APP1 segment, walked only as far as entry counts and
// next-directory links, for cutting the thumbnail directory (IFD1) out of EXIF segments. The
// records view the segment's own bytes; not thread-safe, like the segment they view.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "app/base/error.h"

namespace app::image::meta {

// Walk errors, fixed for the process.
extern const Error ErrTiffTooShort;    // "tiff length < 8"
extern const Error ErrNotTiff;         // "not tiffBuf": the value at offset 2 is not 42
extern const Error ErrIfdOutOfBounds;  // an IFD, its entries or its next-IFD link lie past the end

enum class ByteOrder { kLittleEndian, kBigEndian };

// One image file directory: its entry count and next-IFD link, over the bytes from its first
// byte to the end of the TIFF data (shared with the segment, not copied).
struct IFD {
  std::uint16_t TagCount = 0;
  // 2 + 12 * TagCount, modulo 65536: where the next-IFD link stands, from the IFD's first byte.
  std::uint16_t EndPosition = 0;
  // The link as read, or 0 when it pointed further than the bytes from this IFD to the end.
  std::uint32_t NextIfdOffset = 0;
  std::span<std::uint8_t> raw;
  ByteOrder order = ByteOrder::kLittleEndian;

  // Writes `offset` over the link in `raw` (so in the segment); NextIfdOffset keeps the old value.
  // parseIFD guarantees the four bytes exist; a hand-made IFD without them is left unchanged.
  void SetNextIfdOffset(std::uint32_t offset);
};

struct Tiff {
  std::vector<IFD> Ifds;  // chain order, IFD0 first
  ByteOrder Order = ByteOrder::kLittleEndian;
  std::span<std::uint8_t> raw;  // the TIFF data, shared with the segment
};

struct TiffResult {
  Tiff tiff;
  Error err;
};

// StripThumbnail refuses to cut an EXIF segment whose IFD1 starts before IFD0 ends.
const Error& ErrIfd1BeforeIfd0End();

struct IFDResult {
  IFD ifd;
  Error err;
};

// Reads the header and the IFD chain. A link back to an IFD already in the chain ends the chain
// there, like a link past the data: the IFDs read so far are sound, and the walk stays finite.
TiffResult parseTiff(std::span<std::uint8_t> tiff);

// Reads the IFD at the start of `ifd` (the bytes from its first byte to the end of the TIFF
// data). ErrIfdOutOfBounds when the count, the entries or the link do not fit.
IFDResult parseIFD(std::span<std::uint8_t> ifd, ByteOrder order);

// The IFD that `ifd` links to; `found` is false when the link is 0. ErrIfdOutOfBounds when the
// link points at or past the end of `tiff` or the IFD there does not fit.
struct NextIFDResult {
  bool found = false;
  IFD ifd;
  Error err;
};
NextIFDResult nextIFD(std::span<std::uint8_t> tiff, const IFD& ifd, ByteOrder order);

}  // namespace app::image::meta
