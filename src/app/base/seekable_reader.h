// Seekable byte readers for the container-format parsers: an in-memory view and an open file.
// A reader has one position and belongs to one task at a time; it is not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/base/error.h"
#include "app/base/fs.h"

namespace app::base {

// The end-of-input error of every reader: a read that starts at the end of the input.
extern const Error ErrEOF;

enum class Whence { kStart, kCurrent, kEnd };

class SeekableReader {
 public:
  virtual ~SeekableReader() = default;

  // One read: delivers up to buf.size() bytes and says how many. Fewer bytes than asked only mean
  // that the input ends there; a read that starts at the end of a non-empty request is ErrEOF. An
  // empty request delivers nothing and no error.
  virtual std::expected<std::size_t, Error> Read(std::span<std::uint8_t> buf) = 0;

  // Moves the position and returns the new one, counted from the start of the input; a position
  // before the start is an error and leaves it unchanged.
  virtual std::expected<std::int64_t, Error> Seek(std::int64_t offset, Whence whence) = 0;

  // Appends every byte from the position to the end of the input to `out`, leaving the reader
  // at the end. On an error `out` keeps what it held before the call.
  virtual Error ReadRemaining(std::vector<std::uint8_t>& out);
};

// A view of bytes that the caller keeps alive (and unchanged) for the reader's lifetime.
class BytesReader final : public SeekableReader {
 public:
  explicit BytesReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::expected<std::size_t, Error> Read(std::span<std::uint8_t> buf) override;
  std::expected<std::int64_t, Error> Seek(std::int64_t offset, Whence whence) override;
  Error ReadRemaining(std::vector<std::uint8_t>& out) override;

  std::size_t Position() const { return pos_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;  // may lie past the end after a seek; reads there give ErrEOF
};

// A read-only file, closed with the reader.
class FileReader final : public SeekableReader {
 public:
  // The open error names the path ("open <path>: <reason>").
  static std::expected<std::unique_ptr<FileReader>, Error> Open(const std::string& path);

  std::expected<std::size_t, Error> Read(std::span<std::uint8_t> buf) override;
  std::expected<std::int64_t, Error> Seek(std::int64_t offset, Whence whence) override;

  // Hands the open file over, at the reader's position; the reader is of no use afterwards.
  fs::UniqueFd TakeFile() && { return std::move(fd_); }

 private:
  FileReader(fs::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  fs::UniqueFd fd_;
  std::string path_;  // for error texts
};

}  // namespace app::base
