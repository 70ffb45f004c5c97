// The EXIF reader: finds the EXIF block of a JPEG (or takes raw EXIF or TIFF data), decodes its
// directories with tiff.h, files the entries under their EXIF field names and hands out
// the embedded JPEG thumbnail. Only the first APP1 segment of a JPEG is looked at.
// Thread-safety: Decode is stateless; a decoded Exif is immutable and may be shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/error.h"
#include "app/base/seekable_reader.h"
#include "app/image/meta/tiff.h"

namespace app::image::meta::exif {

// Field names that lead to sub-directories and to the thumbnail.
inline constexpr std::string_view kExifIFDPointer = "ExifIFDPointer";
inline constexpr std::string_view kGPSInfoIFDPointer = "GPSInfoIFDPointer";
inline constexpr std::string_view kInteroperabilityIFDPointer = "InteroperabilityIFDPointer";
inline constexpr std::string_view kThumbJPEGInterchangeFormat = "ThumbJPEGInterchangeFormat";
inline constexpr std::string_view kThumbJPEGInterchangeFormatLength =
    "ThumbJPEGInterchangeFormatLength";

// A directory's name table: tag number to field name.
using FieldTable = std::map<std::uint16_t, std::string_view>;
const FieldTable& ExifFields();     // IFD0 and the EXIF sub-IFD
const FieldTable& ThumbFields();    // IFD1: the two thumbnail tags
const FieldTable& GpsFields();      // the GPS sub-IFD: tags 0 to 30
const FieldTable& InteropFields();  // the interoperability sub-IFD: tag 1

class Exif {
 public:
  tiff::Tiff Tiff;

  // The TIFF bytes; every TIFF offset counts from their first byte.
  std::span<const std::uint8_t> Raw() const {
    return Tiff.Data ? std::span<const std::uint8_t>(*Tiff.Data) : std::span<const std::uint8_t>();
  }

  // The entry filed under `name`, or `exif: tag "<name>" is not present`.
  std::expected<tiff::Tag, Error> Get(std::string_view name) const;

  // The bytes of the embedded thumbnail, as stored (no check that they form a JPEG).
  std::expected<std::vector<std::uint8_t>, Error> JpegThumbnail() const;

  // Files the entries of `dir` whose numbers `table` names; a later entry with the same name
  // replaces an earlier one. Entries the table does not know are skipped.
  void LoadTags(const tiff::Dir& dir, const FieldTable& table);

  // Every entry filed, by field name.
  const std::map<std::string, tiff::Tag, std::less<>>& Fields() const { return main_; }

 private:
  std::map<std::string, tiff::Tag, std::less<>> main_;
};

// Decodes the EXIF data of a stream: a JPEG (its first APP1 segment), raw EXIF ("Exif\0\0" then
// TIFF data) or TIFF data, chosen by the first four bytes. A problem with any directory, the
// EXIF, GPS and interoperability sub-directories included, is an error.
std::expected<Exif, Error> Decode(base::SeekableReader& r);

}  // namespace app::image::meta::exif
