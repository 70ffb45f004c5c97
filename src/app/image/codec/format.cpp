#include "app/image/codec/format.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "app/base/fs.h"
#include "app/base/logger.h"

namespace app::image::codec {

std::string DetectBytesFormat(std::span<const std::uint8_t> chunk) {
  return std::string(FormatName(SniffFormat(chunk)));
}

std::expected<ImageFormat, Error> SniffFile(const std::string& path) {
  auto opened = base::fs::OpenRegularForRead(path);
  // A folder has no bytes to sniff, so it is in no format; only a FIFO, device or socket (which
  // could block or never end) is an error beyond the missing and unreadable file.
  if (struct stat info{}; !opened && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    return ImageFormat::kUnknown;
  }
  if (!opened) {
    base::log::Warn(fmt::format("!!!DetectFileFormat {}", opened.error().Text()));
    return std::unexpected(opened.error());
  }
  const base::fs::UniqueFd fd = *std::move(opened);
  std::array<std::uint8_t, 4> head{};
  std::size_t got = 0;
  // A read error just leaves the count short and is not reported, as for a file that is too
  // small.
  while (got < head.size()) {
    const ssize_t n = ::read(fd.get(), head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return SniffFormat(std::span<const std::uint8_t>(head.data(), got));
}

std::expected<std::string, Error> DetectFileFormat(const std::string& path) {
  auto format = SniffFile(path);
  if (!format) return std::unexpected(format.error());
  return std::string(FormatName(*format));
}

}  // namespace app::image::codec
