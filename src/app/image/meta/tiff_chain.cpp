#include "app/image/meta/tiff_chain.h"

#include <string>

#include "app/image/meta/jpg_chunks.h"

namespace app::image::meta {

const Error ErrTiffTooShort = Error::New("tiff length < 8");
const Error ErrNotTiff = Error::New("not tiffBuf");
const Error ErrIfdOutOfBounds = Error::New("tiff: IFD outside the TIFF data");

namespace {

// The EXIF header ("Exif", 0, 0) in front of the TIFF data of an EXIF payload.
constexpr std::size_t kExifHeaderSize = 6;

std::uint16_t Get16(std::span<const std::uint8_t> b, ByteOrder order) {
  if (order == ByteOrder::kBigEndian) return static_cast<std::uint16_t>(b[0] << 8 | b[1]);
  return static_cast<std::uint16_t>(b[1] << 8 | b[0]);
}

std::uint32_t Get32(std::span<const std::uint8_t> b, ByteOrder order) {
  if (order == ByteOrder::kBigEndian) {
    return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
  }
  return std::uint32_t{b[3]} << 24 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[1]} << 8 | b[0];
}

void Put32(std::span<std::uint8_t> b, std::uint32_t v, ByteOrder order) {
  for (int i = 0; i < 4; ++i) {
    const int shift = order == ByteOrder::kBigEndian ? 24 - 8 * i : 8 * i;
    b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> shift);
  }
}

}  // namespace

void IFD::SetNextIfdOffset(std::uint32_t offset) {
  if (std::size_t{EndPosition} + 4 > raw.size()) return;
  Put32(raw.subspan(EndPosition, 4), offset, order);
}

IFDResult parseIFD(std::span<std::uint8_t> ifd, ByteOrder order) {
  IFDResult result;
  if (ifd.size() < 2) {
    result.err = ErrIfdOutOfBounds;
    return result;
  }
  IFD& dir = result.ifd;
  dir.TagCount = Get16(ifd, order);
  // The entries and the link must fit; counted without the 16-bit wrap of EndPosition, so a huge
  // entry count cannot wrap around to a link position that seems to fit.
  const std::size_t end = 2 + 12 * std::size_t{dir.TagCount};
  if (end + 4 > ifd.size()) {
    result.err = ErrIfdOutOfBounds;
    return result;
  }
  dir.EndPosition = static_cast<std::uint16_t>(end & 0xFFFF);
  dir.NextIfdOffset = Get32(ifd.subspan(dir.EndPosition, 4), order);
  // A link further than the bytes from this IFD to the end of the data ends the chain.
  if (dir.NextIfdOffset > ifd.size()) dir.NextIfdOffset = 0;
  dir.raw = ifd;
  dir.order = order;
  return result;
}

NextIFDResult nextIFD(std::span<std::uint8_t> tiff, const IFD& ifd, ByteOrder order) {
  NextIFDResult result;
  if (ifd.NextIfdOffset == 0) return result;
  if (ifd.NextIfdOffset >= tiff.size()) {
    result.err = ErrIfdOutOfBounds;
    return result;
  }
  IFDResult next = parseIFD(tiff.subspan(ifd.NextIfdOffset), order);
  if (next.err) {
    result.err = next.err;
    return result;
  }
  result.found = true;
  result.ifd = next.ifd;
  return result;
}

TiffResult parseTiff(std::span<std::uint8_t> tiff) {
  TiffResult result;
  if (tiff.size() < 8) {
    result.err = ErrTiffTooShort;
    return result;
  }
  const ByteOrder order =
      tiff[0] == 'M' && tiff[1] == 'M' ? ByteOrder::kBigEndian : ByteOrder::kLittleEndian;
  if (Get16(tiff.subspan(2), order) != 42) {
    result.err = ErrNotTiff;
    return result;
  }
  const std::uint32_t ifd0_at = Get32(tiff.subspan(4), order);
  if (ifd0_at >= tiff.size()) {
    result.err = ErrIfdOutOfBounds;
    return result;
  }
  IFDResult first = parseIFD(tiff.subspan(ifd0_at), order);
  if (first.err) {
    result.err = first.err;
    return result;
  }

  // Offsets of the IFDs in the chain. A link to one of them would repeat the chain forever; it
  // ends the chain instead, as a link past the data does. Every IFD starts at a new offset, so
  // the chain holds at most tiff.size() IFDs.
  std::vector<bool> seen(tiff.size(), false);
  seen[ifd0_at] = true;
  std::vector<IFD> ifds{first.ifd};
  for (;;) {
    const std::uint32_t link = ifds.back().NextIfdOffset;
    if (link == 0 || (link < tiff.size() && seen[link])) break;
    NextIFDResult next = nextIFD(tiff, ifds.back(), order);
    if (next.err) {
      result.err = next.err;
      return result;
    }
    seen[link] = true;
    ifds.push_back(next.ifd);
  }
  result.tiff.Ifds = std::move(ifds);
  result.tiff.Order = order;
  result.tiff.raw = tiff;
  return result;
}

const Error& ErrIfd1BeforeIfd0End() {
  static const Error error = Error::New("tiff: IFD1 does not follow IFD0");
  return error;
}

Error JPGChunks::StripThumbnail(std::ostream& out) {
  for (const auto& chunk : Chunks) {
    if (!chunk->HasApp1Key("Exif")) continue;
    out << "get exif " + std::to_string(chunk->Length()) + "\n";

    std::vector<std::uint8_t>& payload = chunk->data_;
    // An "Exif" payload of 5 or 6 bytes has no TIFF data at all; it is walked as empty TIFF data
    // and fails like any other TIFF data under 8 bytes, leaving the segment as it is.
    std::span<std::uint8_t> tiff_bytes;
    if (payload.size() > kExifHeaderSize) {
      tiff_bytes = std::span<std::uint8_t>(payload).subspan(kExifHeaderSize);
    }
    TiffResult walk = parseTiff(tiff_bytes);
    if (walk.err) return walk.err;
    if (walk.tiff.Ifds.size() < 2) return Error();

    IFD& ifd0 = walk.tiff.Ifds[0];
    // The link as read is where IFD1 begins; nextIFD checked it lies inside the TIFF data, so the
    // cut only ever shortens the payload.
    const std::size_t ifd1_at = ifd0.NextIfdOffset;
    // An IFD1 stored before the end of IFD0 would take IFD0 down with it: keep such a segment
    // whole, thumbnail included, rather than damage the main image's metadata.
    const auto ifd0_at = static_cast<std::size_t>(ifd0.raw.data() - tiff_bytes.data());
    if (ifd1_at < ifd0_at + 2 + 12 * static_cast<std::size_t>(ifd0.TagCount) + 4) {
      return ErrIfd1BeforeIfd0End();
    }
    ifd0.SetNextIfdOffset(0);
    payload.resize(kExifHeaderSize + ifd1_at);
    chunk->SetLengthFromData();
    out << "get exif after " + std::to_string(chunk->Length()) + "\n";
  }
  return Error();
}

}  // namespace app::image::meta
