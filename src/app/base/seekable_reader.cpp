#include "app/base/seekable_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace app::base {

const Error ErrEOF = Error::New("EOF");

namespace {

Error OsError(const std::string& op, int errnum) {
  return Error::New(op + ": " + std::strerror(errnum));
}

}  // namespace

Error SeekableReader::ReadRemaining(std::vector<std::uint8_t>& out) {
  const std::size_t before = out.size();
  std::size_t step = 64 * 1024;
  for (;;) {
    const std::size_t filled = out.size();
    out.resize(filled + step);
    ReadResult got = Read(std::span<std::uint8_t>(out.data() + filled, step));
    out.resize(filled + got.n);
    if (got.err == ErrEOF) return Error();
    if (got.err) {
      out.resize(before);
      return got.err;
    }
    if (step < 4 * 1024 * 1024) step *= 2;
  }
}

ReadResult BytesReader::Read(std::span<std::uint8_t> buf) {
  if (buf.empty()) return {};
  if (pos_ >= bytes_.size()) return {0, ErrEOF};
  const std::size_t n = std::min(buf.size(), bytes_.size() - pos_);
  std::memcpy(buf.data(), bytes_.data() + pos_, n);
  pos_ += n;
  return {n, Error()};
}

SeekResult BytesReader::Seek(std::int64_t offset, Whence whence) {
  std::int64_t base = 0;
  if (whence == Whence::kCurrent) base = static_cast<std::int64_t>(pos_);
  if (whence == Whence::kEnd) base = static_cast<std::int64_t>(bytes_.size());
  // Offsets come from our own parsers and are small; still refuse what would overflow.
  if ((offset < 0 && base < -offset) || (offset > 0 && offset > INT64_MAX - base)) {
    static const Error kBadSeek = Error::New("seek: invalid offset");
    return {static_cast<std::int64_t>(pos_), kBadSeek};
  }
  pos_ = static_cast<std::size_t>(base + offset);
  return {base + offset, Error()};
}

Error BytesReader::ReadRemaining(std::vector<std::uint8_t>& out) {
  if (pos_ < bytes_.size()) {
    out.insert(out.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), bytes_.end());
    pos_ = bytes_.size();
  }
  return Error();
}

FileReader::OpenResult FileReader::Open(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {nullptr, OsError("open " + path, errno)};
  return {std::unique_ptr<FileReader>(new FileReader(fd)), Error()};
}

FileReader::~FileReader() { ::close(fd_); }

ReadResult FileReader::Read(std::span<std::uint8_t> buf) {
  if (buf.empty()) return {};
  ssize_t n;
  do {
    n = ::read(fd_, buf.data(), buf.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return {0, OsError("read", errno)};
  if (n == 0) return {0, ErrEOF};
  return {static_cast<std::size_t>(n), Error()};
}

SeekResult FileReader::Seek(std::int64_t offset, Whence whence) {
  int how = SEEK_SET;
  if (whence == Whence::kCurrent) how = SEEK_CUR;
  if (whence == Whence::kEnd) how = SEEK_END;
  const off_t pos = ::lseek(fd_, static_cast<off_t>(offset), how);
  if (pos < 0) {
    Error err = OsError("seek", errno);
    return {::lseek(fd_, 0, SEEK_CUR), err};
  }
  return {static_cast<std::int64_t>(pos), Error()};
}

}  // namespace app::base
