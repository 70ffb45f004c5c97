// The size and SHA-256 of a file's bytes: how the service recognises a file it wrote (or an
// original it kept) later, in this run or another. Reading leaves the access time alone where the
// service owns the file. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "app/base/error.h"
#include "app/base/sha256.h"

namespace app::base {

struct FileContent {
  std::int64_t size = 0;
  Digest sha256{};

  bool operator==(const FileContent&) const = default;
};

// Reads the regular file at `path` (links followed) to its end.
std::expected<FileContent, Error> DigestFile(const std::string& path);

// The same for an open descriptor, read from its current offset.
std::expected<FileContent, Error> DigestFd(int fd, const std::string& path_for_errors);

}  // namespace app::base
