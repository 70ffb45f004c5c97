#include "app/image/codec/format.h"

#include "app/base/fs.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include "app/base/logger.h"

namespace app::image::codec {
namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

bool Is(std::span<const std::uint8_t> chunk, std::span<const std::uint8_t> bytes) {
  return std::ranges::equal(chunk, bytes);
}

bool StartsWith(std::span<const std::uint8_t> chunk, std::span<const std::uint8_t> prefix) {
  return chunk.size() >= prefix.size() && std::ranges::equal(chunk.first(prefix.size()), prefix);
}

}  // namespace

std::string DetectBytesFormat(std::span<const std::uint8_t> chunk) {
  static constexpr std::array<std::uint8_t, 4> kPNG = {0x89, 0x50, 0x4E, 0x47};
  static constexpr std::array<std::uint8_t, 2> kJPEG = {0xFF, 0xD8};
  static constexpr std::array<std::uint8_t, 4> kGIF = {0x47, 0x49, 0x46, 0x38};  // "GIF8"
  static constexpr std::array<std::uint8_t, 2> kBMP = {0x42, 0x4D};              // "BM"
  if (chunk.size() < 4) return "";
  // PNG and GIF compare the whole chunk, JPEG and BMP only its first two bytes.
  if (Is(chunk, kPNG)) return "png";
  if (StartsWith(chunk, kJPEG)) return "jpg";
  if (Is(chunk, kGIF)) return "gif";
  if (StartsWith(chunk, kBMP)) return "bmp";
  return "";
}

std::expected<std::string, Error> DetectFileFormat(const std::string& path) {
  const UniqueFile file(std::fopen(path.c_str(), "rbe"));
  if (!file) {
    const auto err = app::base::fs::ErrnoError("open", path, errno);
    app::base::log::Warn(fmt::format("!!!DetectFileFormat {}", err.Text()));
    return std::unexpected(err);
  }
  std::array<std::uint8_t, 4> head{};
  // fread retries short reads itself; a read error just leaves the count short and is not
  // reported, as for a file that is too small.
  if (std::fread(head.data(), 1, head.size(), file.get()) < head.size()) return std::string();
  return DetectBytesFormat(head);
}

}  // namespace app::image::codec
