// Content-format detection: names what a file holds ("png", "jpg", "gif", "bmp" or "") from its
// first four bytes, whatever its name says. Stateless; safe to call from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "app/base/error.h"

namespace app::image::codec {

// The format name of a chunk (callers pass a file's first four bytes); fewer than four bytes, or
// no known signature, give "".
std::string DetectBytesFormat(std::span<const std::uint8_t> chunk);

// The format name of the file at `path`. A file shorter than four bytes is "" with no error; a
// file that cannot be opened is the open error (also logged as a warning "!!!DetectFileFormat").
std::expected<std::string, Error> DetectFileFormat(const std::string& path);

}  // namespace app::image::codec
