// Seekable byte readers for the container-format parsers: an in-memory view and an open file.
// A reader has one position and belongs to one task at a time; it is not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/base/error.h"

namespace app::base {

// The end-of-input error of every reader: a read that starts at the end of the input.
extern const Error ErrEOF;

struct ReadResult {
  std::size_t n = 0;  // bytes delivered
  Error err;
};

struct SeekResult {
  std::int64_t position = 0;  // the new position from the start of the input
  Error err;
};

enum class Whence { kStart, kCurrent, kEnd };

class SeekableReader {
 public:
  virtual ~SeekableReader() = default;

  // One read: delivers up to buf.size() bytes. Fewer bytes than asked only mean that the input
  // ends there; a read that starts at the end of a non-empty request gives 0 bytes and ErrEOF.
  // An empty request delivers nothing and no error. Bytes and an error never come together.
  virtual ReadResult Read(std::span<std::uint8_t> buf) = 0;

  // Moves the position; a position before the start is an error and leaves it unchanged.
  virtual SeekResult Seek(std::int64_t offset, Whence whence) = 0;

  // Appends every byte from the position to the end of the input to `out`, leaving the reader
  // at the end. On an error `out` keeps what it held before the call.
  virtual Error ReadRemaining(std::vector<std::uint8_t>& out);
};

// A view of bytes that the caller keeps alive (and unchanged) for the reader's lifetime.
class BytesReader final : public SeekableReader {
 public:
  explicit BytesReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  ReadResult Read(std::span<std::uint8_t> buf) override;
  SeekResult Seek(std::int64_t offset, Whence whence) override;
  Error ReadRemaining(std::vector<std::uint8_t>& out) override;

  std::size_t Position() const { return pos_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;  // may lie past the end after a seek; reads there give ErrEOF
};

// A read-only file descriptor, closed with the reader.
class FileReader final : public SeekableReader {
 public:
  struct OpenResult;
  static OpenResult Open(const std::string& path);

  ~FileReader() override;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  ReadResult Read(std::span<std::uint8_t> buf) override;
  SeekResult Seek(std::int64_t offset, Whence whence) override;

 private:
  explicit FileReader(int fd) : fd_(fd) {}
  int fd_;
};

struct FileReader::OpenResult {
  std::unique_ptr<FileReader> reader;  // null on error
  Error err;
};

}  // namespace app::base
