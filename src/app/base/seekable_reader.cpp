/*
 * Reads bytes from memory or from an open file behind one interface of Read, Seek and
 * ReadRemaining. The end is reported as the error ErrEOF, not as a count of 0, which both Read
 * functions here return only for an empty buffer. The generic ReadRemaining relies on this: it
 * calls Read until ErrEOF arrives.
 */
#include "app/base/seekable_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace app::base {

const Error ErrEOF = Error::New("EOF");

Error SeekableReader::ReadRemaining(std::vector<std::uint8_t>& out) {
  const std::size_t before = out.size();
  std::size_t step = 64 * 1024;
  for (;;) {
    const std::size_t filled = out.size();
    out.resize(filled + step);
    auto got = Read(std::span<std::uint8_t>(out.data() + filled, step));
    // Cuts off the part Read left unfilled, or the whole step on an error.
    out.resize(filled + got.value_or(0));
    if (!got && got.error() == ErrEOF) return Error();
    if (!got) {
      // Drops what earlier rounds appended, so on failure `out` holds just what the caller passed;
      // the reader's position is not put back.
      out.resize(before);
      return got.error();
    }
    // Steps run 64 KiB, 128 KiB and so on up to 4 MiB: few reads for large input, little spare
    // memory for small.
    if (step < 4 * 1024 * 1024) step *= 2;
  }
}

std::expected<std::size_t, Error> BytesReader::Read(std::span<std::uint8_t> buf) {
  if (buf.empty()) return 0;
  if (pos_ >= bytes_.size()) return std::unexpected(ErrEOF);
  const std::size_t n = std::min(buf.size(), bytes_.size() - pos_);
  std::memcpy(buf.data(), bytes_.data() + pos_, n);
  pos_ += n;
  return n;
}

std::expected<std::int64_t, Error> BytesReader::Seek(std::int64_t offset, Whence whence) {
  std::int64_t base = 0;
  if (whence == Whence::kCurrent) base = static_cast<std::int64_t>(pos_);
  if (whence == Whence::kEnd) base = static_cast<std::int64_t>(bytes_.size());
  // Offsets come from our own parsers and are small; still refuse what would overflow.
  if ((offset < 0 && base < -offset) || (offset > 0 && offset > INT64_MAX - base)) {
    static const Error kBadSeek = Error::New("seek: invalid offset");
    return std::unexpected(kBadSeek);
  }
  // A position past the end is accepted: with 10 bytes, a seek to 20 succeeds and the next Read
  // gives ErrEOF.
  pos_ = static_cast<std::size_t>(base + offset);
  return base + offset;
}

Error BytesReader::ReadRemaining(std::vector<std::uint8_t>& out) {
  if (pos_ < bytes_.size()) {
    out.insert(out.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), bytes_.end());
    pos_ = bytes_.size();
  }
  return Error();
}

std::expected<std::unique_ptr<FileReader>, Error> FileReader::Open(const std::string& path) {
  auto fd = fs::OpenRegularForRead(path);
  if (!fd) return std::unexpected(fd.error());
  return std::unique_ptr<FileReader>(new FileReader(*std::move(fd), path));
}

std::expected<std::size_t, Error> FileReader::Read(std::span<std::uint8_t> buf) {
  if (buf.empty()) return 0;
  ssize_t n;
  // A signal before any byte arrived is no failure, so the read is repeated.
  do {
    n = ::read(fd_.get(), buf.data(), buf.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(fs::ErrnoError("read", path_, errno));
  if (n == 0) return std::unexpected(ErrEOF);
  return static_cast<std::size_t>(n);
}

std::expected<std::int64_t, Error> FileReader::Seek(std::int64_t offset, Whence whence) {
  int how = SEEK_SET;
  if (whence == Whence::kCurrent) how = SEEK_CUR;
  if (whence == Whence::kEnd) how = SEEK_END;
  const off_t pos = ::lseek(fd_.get(), static_cast<off_t>(offset), how);
  if (pos < 0) return std::unexpected(fs::ErrnoError("seek", path_, errno));
  return static_cast<std::int64_t>(pos);
}

}  // namespace app::base
