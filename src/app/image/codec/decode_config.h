// The pixel size and format of a PNG, JPEG or GIF image read from its header alone: no pixel is
// decoded and no memory is spent on the size the header claims. Stateless; the reader belongs to
// the caller for the duration of the call.
#pragma once

#include <expected>
#include <string>

#include "app/base/error.h"
#include "app/base/seekable_reader.h"
#include "app/image/codec/format.h"

namespace app::image::codec {

struct DecodeConfig {
  int width = 0;
  int height = 0;
  ImageFormat format = ImageFormat::kUnknown;  // kPng, kJpeg or kGif
  bool interlaced = false;                     // a PNG stored in Adam7 passes
};

// Reads the header of the stream: for PNG the IHDR chunk (checksum and field values checked), for
// JPEG the first frame header (SOFn) after any other segments, for GIF the logical screen and its
// colour table. Errors: "image: unknown format" for any other content; "png: ...", "jpeg: ..." or
// "gif: ..." for a malformed or truncated header ("...: unexpected EOF"); a read error unchanged.
std::expected<DecodeConfig, Error> readDecodeConfigFrom(base::SeekableReader& r);

// readDecodeConfigFrom on the file at `path`; a file that cannot be opened is the open error.
std::expected<DecodeConfig, Error> readDecodeConfig(const std::string& path);

}  // namespace app::image::codec
