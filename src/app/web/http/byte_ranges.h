// Byte ranges of a file ("Range: bytes=..."): the header parsed against the file's size, and the
// pieces of a 206 body (one range as it is, several as multipart/byteranges). Stateless; safe
// from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/web/http/http_types.h"

namespace app::web::http {

struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;
};

struct ParsedRanges {
  bool malformed = false;
  bool unsatisfiable = false;  // well formed, but no range overlaps the file
  std::vector<ByteRange> ranges{};
};

// Parses a Range header for a file of `size` bytes. Ranges are clipped to the file; ranges that
// start past its end are dropped (all of them dropped: unsatisfiable).
ParsedRanges ParseRanges(std::string_view header, std::int64_t size);

// The Content-Range value of `range`: "bytes 0-99/1000".
std::string ContentRange(const ByteRange& range, std::int64_t size);

// A random multipart boundary (60 hex digits).
std::string MultipartBoundary();

// The body pieces of a multipart/byteranges answer with `boundary`: each range with its part head
// (delimiter, Content-Range, Content-Type `type`), then the closing delimiter.
std::vector<FileBody::Piece> MultipartPieces(std::span<const ByteRange> ranges, std::int64_t size,
                                             std::string_view type, std::string_view boundary);

}  // namespace app::web::http
