// Scaled JPEG re-encoding over libjpeg-turbo: a JPEG is decoded at the smallest DCT scale that
// still covers the requested size, resampled to exactly that size by area averaging and encoded
// again. Every Image handle belongs to one caller; separate handles may run on any threads at once.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "app/base/error.h"

namespace app::image::codec::epeg {

// "Epeg encode error": any failure while decoding, scaling, encoding or writing the output. The
// library's own message is not passed on.
extern const Error ErrEncode;

// "Epeg could not open image <path>": the file cannot be read or its header is not a JPEG one.
Error OpenError(const std::string& path);

struct Size {
  int width = 0;
  int height = 0;
};

// One open JPEG file, from open to close (the destructor). The file's bytes are read on Open and
// kept by the handle; nothing is decoded until Encode.
class Image {
 public:
  // Reads the file and its JPEG header. Fails with OpenError(path) when the file cannot be read
  // or holds no JPEG header, and with "Epeg could not open image <path>: WxH pixels, more than
  // the limit of N" when the header claims more than image::codec::kMaxImagePixels pixels (nothing
  // is allocated for its pixels).
  static std::expected<Image, Error> Open(const std::string& path);
  // The same for a file's bytes already read; `path` names it in the errors.
  static std::expected<Image, Error> FromBytes(std::vector<std::uint8_t> file,
                                               const std::string& path);

  Image(Image&&) noexcept;
  Image& operator=(Image&&) noexcept;
  ~Image();

  // The source's width and height from its header.
  Size SourceSize() const;

  // The size Encode produces: each side clamped to 1..the source's side. Defaults to the source
  // size.
  void SetDecodeSize(int width, int height);
  Size DecodeSize() const;

  // JPEG quality of the output, clamped to 1..100 (default 75).
  void SetQuality(int quality);

  // Where Encode puts the JPEG: a file (created or truncated, permission bits 0666 less the umask)
  // or a buffer in the handle (MemoryOutput). Memory is the default.
  void SetFileOutput(std::string path);
  void SetMemoryOutput();

  // Decodes, scales and encodes. 0 on success, non-zero on any failure (a corrupt or truncated
  // stream, an encoder failure, an unwritable output file).
  int Encode();

  // The JPEG made by the last successful Encode into memory (empty otherwise).
  const std::vector<std::uint8_t>& MemoryOutput() const;

  // The size the last Encode decoded the source at: the source scaled by the chosen n/8 (zero
  // before the first Encode).
  Size ScaledDecodeSize() const;

 private:
  struct State;
  explicit Image(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Scales the JPEG at `input` to `width` x `height` (each side clamped to 1..the source's side) at
// quality 100. With a non-empty `output` the JPEG is written there and no bytes come back;
// otherwise the JPEG is the bytes. Errors: OpenError(input) (or the size refusal of Open), then
// ErrEncode.
std::expected<std::vector<std::uint8_t>, Error> Resize(const std::string& input,
                                                       const std::string& output, int width,
                                                       int height);

// How Thumbnail fits the source into its size; fit (keep the aspect ratio, longer side = size,
// never enlarge) is the only one.
enum class ScaleType { kFit = 0 };

// The thumbnail size of a `width` x `height` source for a square of `size` pixels, with integer
// division that drops the remainder: a wider source whose width exceeds `size` becomes `size` x
// height * size / width, a taller (or square) one whose height exceeds `size` becomes width * size
// / height x `size`; a source that already fits keeps its size. A side may come out 0; the decode
// size setting raises it to 1.
Size calcThumbnailSize(std::int64_t width, std::int64_t height, std::int64_t size, ScaleType scale);

// A JPEG thumbnail of the JPEG at `input`: decoded at the size calcThumbnailSize gives (each side
// clamped to 1..the source's side), encoded at `quality`, returned in memory. Errors:
// OpenError(input) (or the size refusal of Open), then ErrEncode.
std::expected<std::vector<std::uint8_t>, Error> Thumbnail(const std::string& input, int size,
                                                          int quality, ScaleType scale);
// The same for the bytes of the JPEG file `input` (which names it in the errors).
std::expected<std::vector<std::uint8_t>, Error> Thumbnail(std::vector<std::uint8_t> file,
                                                          const std::string& input, int size,
                                                          int quality, ScaleType scale);

// The size Encode decodes a `source` JPEG at to produce `want` (each side already clamped to
// 1..the source's side): the smallest DCT scale n/8 whose output covers `want` on both sides.
Size ScaledDecodeSizeFor(Size source, Size want);

}  // namespace app::image::codec::epeg
