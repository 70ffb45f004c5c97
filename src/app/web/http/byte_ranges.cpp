/*
 * Turns a Range header into clipped start and length pairs, and those pairs into the text and file
 * pieces of a partial answer. Parsing yields ranges in header order, neither sorted nor merged,
 * and each one kept has a length of at least 1. The formatting half relies on that, since it
 * computes the last byte as start + length - 1.
 */
#include "app/web/http/byte_ranges.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <random>

#include "app/base/text.h"

namespace app::web::http {
namespace {

using base::Trim;

// Digits only, no sign, fits in a signed 64-bit value.
std::optional<std::int64_t> ParseCount(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    // Tested before multiplying, so the value never overflows: 9223372036854775807 passes, while a
    // final 8 instead is refused.
    if (value > (INT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

ParsedRanges ParseRanges(std::string_view header, std::int64_t size) {
  ParsedRanges result;
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return {.malformed = true};
  bool no_overlap = false;
  for (std::string_view item : SplitHeaderList(header.substr(kPrefix.size()))) {
    if (item.empty()) continue;
    std::size_t dash = item.find('-');
    // One bad item voids the whole header; ranges already collected are discarded.
    if (dash == std::string_view::npos) return {.malformed = true};
    std::string_view first = Trim(item.substr(0, dash));
    std::string_view last = Trim(item.substr(dash + 1));
    ByteRange range;
    if (first.empty()) {
      // "-N": the last N bytes.
      auto suffix = ParseCount(last);
      if (!suffix) return {.malformed = true};
      // With size 1000, "-200" gives start 800, and "-5000" is cut to the whole file. Zero remains
      // for "-0" or an empty file.
      std::int64_t length = std::min(*suffix, size);
      if (length == 0) {
        no_overlap = true;
        continue;
      }
      range = {.start = size - length, .length = length};
    } else {
      auto from = ParseCount(first);
      if (!from) return {.malformed = true};
      if (*from >= size) {
        no_overlap = true;
        continue;
      }
      range.start = *from;
      if (last.empty()) {
        range.length = size - *from;
      } else {
        auto end = ParseCount(last);
        if (!end || *end < *from) return {.malformed = true};
        // The end is inclusive: "900-5000" of 1000 bytes gives 999 - 900 + 1 = 100. Clipping
        // before adding 1 also keeps a huge end from overflowing.
        range.length = std::min(*end, size - 1) - *from + 1;
      }
    }
    result.ranges.push_back(range);
  }
  result.unsatisfiable = no_overlap && result.ranges.empty();
  return result;
}

std::string ContentRange(const ByteRange& range, std::int64_t size) {
  return fmt::format("bytes {}-{}/{}", range.start, range.start + range.length - 1, size);
}

std::string MultipartBoundary() {
  // One generator per thread, so concurrent callers need no lock.
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::string boundary;
  for (int i = 0; i < 30; ++i) boundary += fmt::format("{:02x}", random() & 0xff);
  return boundary;
}

std::vector<FileBody::Piece> MultipartPieces(std::span<const ByteRange> ranges, std::int64_t size,
                                             std::string_view type, std::string_view boundary) {
  std::vector<FileBody::Piece> pieces;
  pieces.reserve(ranges.size() + 1);
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const ByteRange& range = ranges[i];
    // The line break before later delimiters ends the preceding range's bytes; the first part has
    // none to end.
    pieces.push_back(
        {.literal = fmt::format("{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n",
                                i == 0 ? "" : "\r\n", boundary, ContentRange(range, size), type),
         .offset = static_cast<std::uint64_t>(range.start),
         .length = static_cast<std::uint64_t>(range.length)});
  }
  pieces.push_back({.literal = fmt::format("\r\n--{}--\r\n", boundary)});
  return pieces;
}

}  // namespace app::web::http
