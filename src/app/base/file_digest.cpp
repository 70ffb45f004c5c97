/*
 * Hashes a file in 64 KiB pieces and counts the same bytes as it goes, so size and digest agree
 * even when the file grows meanwhile; the path version adds the opening and the care for the
 * access time.
 */
#include "app/base/file_digest.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "app/base/file_meta.h"
#include "app/base/fs.h"

namespace app::base {

std::expected<FileContent, Error> DigestFd(int fd, const std::string& path_for_errors) {
  Sha256Stream stream;
  FileContent content;
  std::vector<std::uint8_t> buffer(std::size_t{1} << 16);
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fs::ErrnoError("read", path_for_errors, errno));
    }
    if (got == 0) break;
    stream.Update(std::span(buffer.data(), static_cast<std::size_t>(got)));
    content.size += got;
  }
  content.sha256 = stream.Finish();
  return content;
}

std::expected<FileContent, Error> DigestFile(const std::string& path) {
  auto fd = fs::OpenRegularForRead(path, /*keep_access_time=*/true);
  if (!fd) return std::unexpected(fd.error());
  // Has to come before the first read, which may move the access time. If it fails, the digest is
  // still made and only the restoring is skipped.
  const auto before = ReadTimes(fd->get(), path);
  auto content = DigestFd(fd->get(), path);
  if (before) PutBackAccessTime(fd->get(), before->access);
  return content;
}

}  // namespace app::base
