// In-process decoding of PNG, JPEG and GIF files (GIF: the first frame) into RGBA rasters, and the
// pixel size of such files. Stateless: every call owns its decoder handles and buffers, so calls
// may run concurrently from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "app/base/error.h"
#include "app/base/fs.h"

namespace app::image::codec {

// A decoded image: 8-bit RGBA, not premultiplied, rows top to bottom, stride width * 4.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

struct Dimensions {
  int width = 0;
  int height = 0;
};

// Images with more pixels than this are refused from their header, before any pixel memory is
// allocated: 2^28 pixels (1 GiB as RGBA), far beyond any photograph, well below what a crafted
// header can claim.
inline constexpr std::uint64_t kMaxImagePixels = std::uint64_t{1} << 28;

// Decodes a PNG, JPEG or GIF held in memory; the format is found from the content, so anything
// else (BMP, WebP, text) fails with "image: unknown format". A GIF gives its first frame placed on
// its logical screen (grown to hold the frame if the frame reaches past it), transparent elsewhere.
// A truncated or corrupt stream fails with the decoder's error ("png: ...", "jpeg: ...", "gif:
// ..."); harmless JPEG warnings (e.g. extraneous bytes before a marker) are tolerated.
std::expected<Image, Error> DecodeImage(std::span<const std::uint8_t> bytes);

// Reads the file at `input` and decodes it as DecodeImage does; an unreadable file is the open or
// read error. A PNG is read by its decoder as it goes rather than loaded first, so a read failure
// part-way through one is a "png: ..." error.
std::expected<Image, Error> openImage(const std::string& input);

// Receives a decoded image row by row (DecodeImageRows, openImageRows). Called on the decoding
// thread only.
class RowSink {
 public:
  virtual ~RowSink() = default;
  // Once, with the image's size, before any row.
  virtual void Begin(int width, int height) = 0;
  // Every row once, top to bottom: width * 4 bytes of RGBA laid out as in Image, valid only
  // during the call.
  virtual void Row(const std::uint8_t* rgba) = 0;
};

// Decodes like DecodeImage, with the same errors, but hands the rows to `sink` instead of keeping
// them. A non-interlaced PNG is decoded straight into one row buffer, so the full raster is never
// held; other images are decoded whole first. When decoding fails part-way, rows already given
// are to be dropped.
std::expected<Dimensions, Error> DecodeImageRows(std::span<const std::uint8_t> bytes,
                                                 RowSink& sink);

// Reads the file at `input` and decodes it as DecodeImageRows does.
std::expected<Dimensions, Error> openImageRows(const std::string& input, RowSink& sink);
// The same for a file already open and at its start; `path` names it in errors.
std::expected<Dimensions, Error> openImageRows(base::fs::UniqueFd file, const std::string& path,
                                               RowSink& sink);

// The number of frames of the GIF held in `bytes`, counting no further than `limit` (2 tells one
// frame from many); the frames' data is skipped, not decoded. "gif: ..." for anything that is no
// GIF or whose records do not parse up to that point.
std::expected<int, Error> CountGifFrames(std::span<const std::uint8_t> bytes, int limit);

// The width and height of the image openImage would return, with the same errors: the whole
// stream is decoded, so a truncated or corrupt file fails, but row by row (JPEG at 1/8 scale)
// without keeping the pixels.
std::expected<Dimensions, Error> GetDimensions(const std::string& input);

}  // namespace app::image::codec
