#include "app/base/faithful_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "app/base/fs.h"

namespace app::base {
namespace {

// Copies the bytes from `in` to `out`, digesting them on the way.
std::expected<FileContent, Error> CopyBytes(int in, int out, const std::string& from,
                                            const std::string& to) {
  Sha256Stream stream;
  FileContent content;
  std::vector<std::uint8_t> buffer(std::size_t{1} << 16);
  for (;;) {
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fs::ErrnoError("read", from, errno));
    }
    if (got == 0) break;
    const auto piece = std::span(buffer.data(), static_cast<std::size_t>(got));
    if (Error error = fs::WriteAllTo(out, piece, to)) return std::unexpected(error);
    stream.Update(piece);
    content.size += got;
  }
  content.sha256 = stream.Finish();
  return content;
}

}  // namespace

std::expected<FileContent, Error> CopyFaithfully(const std::string& from, const std::string& to,
                                                 unsigned mode, const FileTimes* times) {
  auto opened = fs::OpenRegularForRead(from, /*keep_access_time=*/true);
  if (!opened) return std::unexpected(opened.error());
  const fs::UniqueFd in = *std::move(opened);
  // Taken before the first read, which may move the access time of a file the service does not own.
  auto own_times = ReadTimes(in.get(), from);
  if (!own_times) return std::unexpected(own_times.error());

  fs::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out.is_open()) return std::unexpected(fs::ErrnoError("open", to, errno));
  auto result = [&]() -> std::expected<FileContent, Error> {
    auto content = CopyBytes(in.get(), out.get(), from, to);
    PutBackAccessTime(in.get(), own_times->access);
    if (!content) return content;
    // Attributes before the permission bits: a user attribute needs write access to be set, and
    // an access list set afterwards would change the bits again.
    if (Error error = CopyExtendedAttributes(in.get(), out.get(), from, to)) {
      return std::unexpected(error);
    }
    if (::fchmod(out.get(), mode) != 0) return std::unexpected(fs::ErrnoError("chmod", to, errno));
    if (Error error = SetTimes(out.get(), times != nullptr ? *times : *own_times, to)) {
      return std::unexpected(error);
    }
    if (::fsync(out.get()) != 0) return std::unexpected(fs::ErrnoError("fsync", to, errno));
    if (out.Close() != 0) return std::unexpected(fs::ErrnoError("close", to, errno));
    return content;
  }();
  if (!result) ::unlink(to.c_str());
  return result;
}

}  // namespace app::base
