#include "app/web/http/serve_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "app/base/path.h"
#include "app/base/text.h"

namespace app::web::http {

using base::EqualsIgnoreCase;
using base::Trim;
namespace {

using Seconds = std::chrono::sys_seconds;

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
constexpr std::size_t kSniffLength = 512;

constexpr std::array<std::string_view, 7> kDayNames = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDayNames = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::vector<std::string_view> SplitCommas(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = text.find(',', start);
    parts.push_back(Trim(text.substr(start, comma - start)));
    if (comma == std::string_view::npos) return parts;
    start = comma + 1;
  }
}

// Digits only, no sign, fits in a signed 64-bit value.
std::optional<std::int64_t> ParseCount(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    if (value > (INT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// --- dates ---

// Reads exactly `width` digits at `pos`.
std::optional<int> Digits(std::string_view text, std::size_t pos, std::size_t width) {
  if (pos + width > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

std::optional<int> Month(std::string_view name) {
  for (std::size_t i = 0; i < kMonthNames.size(); ++i) {
    if (kMonthNames[i] == name) return static_cast<int>(i) + 1;
  }
  return std::nullopt;
}

template <std::size_t N>
bool OneOf(std::string_view name, const std::array<std::string_view, N>& names) {
  return std::ranges::find(names, name) != names.end();
}

// "HH:MM:SS" at `pos`.
std::optional<std::chrono::seconds> ClockTime(std::string_view text, std::size_t pos) {
  auto hours = Digits(text, pos, 2);
  auto minutes = Digits(text, pos + 3, 2);
  auto seconds = Digits(text, pos + 6, 2);
  if (!hours || !minutes || !seconds || text.size() < pos + 8 || text[pos + 2] != ':' ||
      text[pos + 5] != ':' || *hours > 23 || *minutes > 59 || *seconds > 59) {
    return std::nullopt;
  }
  return std::chrono::hours(*hours) + std::chrono::minutes(*minutes) +
         std::chrono::seconds(*seconds);
}

std::optional<Seconds> Compose(int year, std::optional<int> month, std::optional<int> day,
                               std::optional<std::chrono::seconds> clock) {
  if (!month || !day || !clock) return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year(year),
                                   std::chrono::month(static_cast<unsigned>(*month)),
                                   std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date) + *clock;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<Seconds> ParseImfFixdate(std::string_view text) {
  if (text.size() != 29 || !OneOf(text.substr(0, 3), kDayNames) || text.substr(3, 2) != ", " ||
      text[7] != ' ' || text[11] != ' ' || text[16] != ' ' || text.substr(25) != " GMT") {
    return std::nullopt;
  }
  auto year = Digits(text, 12, 4);
  if (!year) return std::nullopt;
  return Compose(*year, Month(text.substr(8, 3)), Digits(text, 5, 2), ClockTime(text, 17));
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<Seconds> ParseRfc850(std::string_view text) {
  std::size_t comma = text.find(", ");
  if (comma == std::string_view::npos || !OneOf(text.substr(0, comma), kLongDayNames)) {
    return std::nullopt;
  }
  std::string_view rest = text.substr(comma + 2);  // "06-Nov-94 08:49:37 GMT"
  if (rest.size() != 22 || rest[2] != '-' || rest[6] != '-' || rest[9] != ' ' ||
      rest.substr(18) != " GMT") {
    return std::nullopt;
  }
  auto short_year = Digits(rest, 7, 2);
  if (!short_year) return std::nullopt;
  int year = *short_year >= 69 ? 1900 + *short_year : 2000 + *short_year;
  return Compose(year, Month(rest.substr(3, 3)), Digits(rest, 0, 2), ClockTime(rest, 10));
}

// "Sun Nov  6 08:49:37 1994" (the day may also be two digits)
std::optional<Seconds> ParseAsctime(std::string_view text) {
  if (text.size() != 24 || !OneOf(text.substr(0, 3), kDayNames) || text[3] != ' ' ||
      text[7] != ' ' || text[10] != ' ' || text[19] != ' ') {
    return std::nullopt;
  }
  std::optional<int> day = text[8] == ' ' ? Digits(text, 9, 1) : Digits(text, 8, 2);
  auto year = Digits(text, 20, 4);
  if (!year) return std::nullopt;
  return Compose(*year, Month(text.substr(4, 3)), day, ClockTime(text, 11));
}

// --- conditional requests, judged by the modification time (there is no entity tag) ---

enum class Condition { kNone, kTrue, kFalse };

Condition CheckIfMatch(const Request& request) {
  std::string_view value = request.Header("If-Match");
  if (value.empty()) return Condition::kNone;
  for (std::string_view tag : SplitCommas(value)) {
    if (tag == "*") return Condition::kTrue;
  }
  return Condition::kFalse;
}

Condition CheckIfUnmodifiedSince(const Request& request, std::optional<Seconds> modified) {
  std::string_view value = request.Header("If-Unmodified-Since");
  if (value.empty() || !modified) return Condition::kNone;
  auto since = ParseHttpDate(value);
  if (!since) return Condition::kNone;
  return *modified <= *since ? Condition::kTrue : Condition::kFalse;
}

Condition CheckIfNoneMatch(const Request& request) {
  std::string_view value = request.Header("If-None-Match");
  if (value.empty()) return Condition::kNone;
  for (std::string_view tag : SplitCommas(value)) {
    if (tag == "*") return Condition::kFalse;
  }
  return Condition::kTrue;
}

Condition CheckIfModifiedSince(const Request& request, std::optional<Seconds> modified) {
  if (request.method != "GET" && request.method != "HEAD") return Condition::kNone;
  std::string_view value = request.Header("If-Modified-Since");
  if (value.empty() || !modified) return Condition::kNone;
  auto since = ParseHttpDate(value);
  if (!since) return Condition::kNone;
  return *modified <= *since ? Condition::kFalse : Condition::kTrue;
}

Condition CheckIfRange(const Request& request, std::optional<Seconds> modified) {
  if (request.method != "GET" && request.method != "HEAD") return Condition::kNone;
  std::string_view value = request.Header("If-Range");
  if (value.empty()) return Condition::kNone;
  // An entity tag never matches: files are served without one.
  if (value.starts_with('"') || value.starts_with("W/")) return Condition::kFalse;
  auto date = ParseHttpDate(value);
  if (!modified || !date) return Condition::kFalse;
  return *date == *modified ? Condition::kTrue : Condition::kFalse;
}

// --- ranges ---

struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;
};

struct ParsedRanges {
  bool malformed = false;
  bool unsatisfiable = false;  // well formed, but no range overlaps the file
  std::vector<ByteRange> ranges{};
};

ParsedRanges ParseRanges(std::string_view header, std::int64_t size) {
  ParsedRanges result;
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return {.malformed = true};
  bool no_overlap = false;
  for (std::string_view item : SplitCommas(header.substr(kPrefix.size()))) {
    if (item.empty()) continue;
    std::size_t dash = item.find('-');
    if (dash == std::string_view::npos) return {.malformed = true};
    std::string_view first = Trim(item.substr(0, dash));
    std::string_view last = Trim(item.substr(dash + 1));
    ByteRange range;
    if (first.empty()) {
      // "-N": the last N bytes.
      auto suffix = ParseCount(last);
      if (!suffix) return {.malformed = true};
      std::int64_t length = std::min(*suffix, size);
      if (length == 0) {
        no_overlap = true;
        continue;
      }
      range = {.start = size - length, .length = length};
    } else {
      auto start = ParseCount(first);
      if (!start) return {.malformed = true};
      if (*start >= size) {
        no_overlap = true;
        continue;
      }
      range.start = *start;
      if (last.empty()) {
        range.length = size - *start;
      } else {
        auto end = ParseCount(last);
        if (!end || *end < *start) return {.malformed = true};
        range.length = std::min(*end, size - 1) - *start + 1;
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
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::string boundary;
  for (int i = 0; i < 30; ++i) boundary += fmt::format("{:02x}", random() & 0xff);
  return boundary;
}

// --- answers ---

void Fail(Response& response, int status, std::string_view body) {
  response.status = status;
  response.file.reset();
  response.SetHeader("Content-Type", std::string(kTextPlain));
  response.SetHeader("X-Content-Type-Options", "nosniff");
  response.body = body;
}

void FailForErrno(Response& response, int error_number) {
  if (error_number == ENOENT || error_number == ENOTDIR) {
    Fail(response, 404, "404 page not found\n");
  } else if (error_number == EACCES || error_number == EPERM) {
    Fail(response, 403, "403 Forbidden\n");
  } else {
    Fail(response, 500, "500 Internal Server Error\n");
  }
}

// --- content sniffing ---

bool StartsWith(std::span<const char> data, std::string_view prefix) {
  return data.size() >= prefix.size() && std::string_view(data.data(), prefix.size()) == prefix;
}

bool At(std::span<const char> data, std::size_t pos, std::string_view text) {
  return data.size() >= pos + text.size() &&
         std::string_view(data.data() + pos, text.size()) == text;
}

bool IsSpaceByte(char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

bool LooksLikeHtml(std::span<const char> data) {
  static constexpr std::array<std::string_view, 17> kTags = {"<!DOCTYPE HTML",
                                                             "<HTML",
                                                             "<HEAD",
                                                             "<SCRIPT",
                                                             "<IFRAME",
                                                             "<H1",
                                                             "<DIV",
                                                             "<FONT",
                                                             "<TABLE",
                                                             "<A",
                                                             "<STYLE",
                                                             "<TITLE",
                                                             "<B",
                                                             "<BODY",
                                                             "<BR",
                                                             "<P",
                                                             "<!--"};
  for (std::string_view tag : kTags) {
    if (data.size() <= tag.size()) continue;
    if (!EqualsIgnoreCase(std::string_view(data.data(), tag.size()), tag)) continue;
    char next = data[tag.size()];
    if (next == ' ' || next == '>') return true;
  }
  return false;
}

bool IsMp4(std::span<const char> data) {
  if (data.size() < 12) return false;
  auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i]));
  };
  std::uint32_t box_size = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  if (data.size() < box_size || box_size % 4 != 0 || !At(data, 4, "ftyp")) return false;
  for (std::size_t at = 8; at + 3 <= box_size; at += 4) {
    if (at == 12) continue;  // the minor version, not a brand
    if (At(data, at, "mp4")) return true;
  }
  return false;
}

bool HasBinaryBytes(std::span<const char> data) {
  return std::ranges::any_of(data, [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
  });
}

}  // namespace

std::string FormatHttpDate(std::chrono::system_clock::time_point time) {
  auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  auto days = std::chrono::floor<std::chrono::days>(seconds);
  std::chrono::year_month_day date{days};
  std::chrono::hh_mm_ss clock{seconds - days};
  unsigned weekday = std::chrono::weekday(days).c_encoding();
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDayNames[weekday],
                     static_cast<unsigned>(date.day()),
                     kMonthNames[static_cast<unsigned>(date.month()) - 1],
                     static_cast<int>(date.year()), clock.hours().count(), clock.minutes().count(),
                     clock.seconds().count());
}

std::optional<std::chrono::sys_seconds> ParseHttpDate(std::string_view text) {
  if (auto date = ParseImfFixdate(text)) return date;
  if (auto date = ParseRfc850(text)) return date;
  return ParseAsctime(text);
}

std::string TypeByExtension(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 23> kTypes = {{
      {".avif", "image/avif"},
      {".bmp", "image/bmp"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mp4", "video/mp4"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".tif", "image/tiff"},
      {".tiff", "image/tiff"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webm", "video/webm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
  }};
  std::string ext = base::path::Ext(name);
  for (const auto& [known, type] : kTypes) {
    if (EqualsIgnoreCase(ext, known)) return std::string(type);
  }
  return {};
}

std::string DetectContentType(std::span<const char> head) {
  std::span<const char> data = head.first(std::min(head.size(), kSniffLength));
  std::size_t first_non_space = 0;
  while (first_non_space < data.size() && IsSpaceByte(data[first_non_space])) ++first_non_space;
  std::span<const char> text = data.subspan(first_non_space);
  if (LooksLikeHtml(text)) return "text/html; charset=utf-8";
  if (StartsWith(text, "<?xml")) return "text/xml; charset=utf-8";
  if (StartsWith(data, "%PDF-")) return "application/pdf";
  if (StartsWith(data, "%!PS-Adobe-")) return "application/postscript";
  if (StartsWith(data, "\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (StartsWith(data, "\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (StartsWith(data, "\xEF\xBB\xBF")) return std::string(kTextPlain);

  using namespace std::string_view_literals;
  struct Signature {
    std::string_view prefix;
    std::string_view type;
  };
  static constexpr std::array<Signature, 18> kSignatures = {{
      {"\x00\x00\x01\x00"sv, "image/x-icon"},
      {"\x00\x00\x02\x00"sv, "image/x-icon"},
      {"BM", "image/bmp"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\x89PNG\r\n\x1A\n", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"ID3", "audio/mpeg"},
      {"OggS\x00"sv, "application/ogg"},
      {"MThd\x00\x00\x00\x06"sv, "audio/midi"},
      {"\x1A\x45\xDF\xA3", "video/webm"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
      {"\x00\x61\x73\x6D"sv, "application/wasm"},
  }};
  for (const Signature& signature : kSignatures) {
    if (StartsWith(data, signature.prefix)) return std::string(signature.type);
  }
  if (StartsWith(data, "RIFF")) {
    if (At(data, 8, "WEBPVP")) return "image/webp";
    if (At(data, 8, "AVI ")) return "video/avi";
    if (At(data, 8, "WAVE")) return "audio/wave";
  }
  if (StartsWith(data, "FORM") && At(data, 8, "AIFF")) return "audio/aiff";
  if (IsMp4(data)) return "video/mp4";
  if (!HasBinaryBytes(data)) return std::string(kTextPlain);
  return "application/octet-stream";
}

void ServeFile(RouteContext& context, const std::string& path) {
  Response& response = context.response;
  const Request& request = context.request;

  // O_NONBLOCK: opening a FIFO must not hang the connection; it has no effect on regular files.
  int raw_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (raw_fd < 0) return FailForErrno(response, errno);
  auto fd = std::make_unique<base::fs::UniqueFd>(raw_fd);
  struct stat info {};
  if (::fstat(fd->get(), &info) != 0) return FailForErrno(response, errno);
  // A folder or a device is no file to send.
  if (!S_ISREG(info.st_mode)) return Fail(response, 404, "404 page not found\n");
  std::int64_t size = info.st_size;

  std::optional<Seconds> modified;
  if (info.st_mtim.tv_sec != 0) {
    modified = Seconds(std::chrono::seconds(info.st_mtim.tv_sec));
    response.SetHeader("Last-Modified", FormatHttpDate(*modified));
  }

  Condition condition = CheckIfMatch(request);
  if (condition == Condition::kNone) condition = CheckIfUnmodifiedSince(request, modified);
  if (condition == Condition::kFalse) {
    response.status = 412;
    return;
  }
  Condition none_match = CheckIfNoneMatch(request);
  if (none_match == Condition::kFalse ||
      (none_match == Condition::kNone &&
       CheckIfModifiedSince(request, modified) == Condition::kFalse)) {
    bool safe = request.method == "GET" || request.method == "HEAD";
    response.status = safe ? 304 : 412;
    return;
  }
  std::string_view range_header = request.Header("Range");
  if (!range_header.empty() && CheckIfRange(request, modified) == Condition::kFalse) {
    range_header = {};
  }

  std::string type(response.Header("Content-Type"));
  if (type.empty()) type = TypeByExtension(path);
  if (type.empty()) {
    std::array<char, kSniffLength> head{};
    ssize_t got;
    do {
      got = ::pread(fd->get(), head.data(), head.size(), 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return Fail(response, 500, "500 Internal Server Error\n");
    type = DetectContentType(std::span<const char>(head.data(), static_cast<std::size_t>(got)));
  }
  response.SetHeader("Content-Type", type);

  std::vector<FileBody::Piece> pieces;
  response.status = 200;
  if (!range_header.empty()) {
    ParsedRanges parsed = ParseRanges(range_header, size);
    if (parsed.unsatisfiable) {
      response.SetHeader("Content-Range", fmt::format("bytes */{}", size));
      return Fail(response, 416, "invalid range: failed to overlap\n");
    }
    std::int64_t total = 0;
    for (const ByteRange& range : parsed.ranges) total += range.length;
    // Malformed headers and ranges that ask for more than the whole file get the whole file.
    if (!parsed.malformed && total <= size) {
      if (parsed.ranges.size() == 1) {
        const ByteRange& range = parsed.ranges.front();
        response.status = 206;
        response.SetHeader("Content-Range", ContentRange(range, size));
        pieces.push_back({.literal = {},
                          .offset = static_cast<std::uint64_t>(range.start),
                          .length = static_cast<std::uint64_t>(range.length)});
      } else if (parsed.ranges.size() > 1) {
        response.status = 206;
        std::string boundary = MultipartBoundary();
        response.SetHeader("Content-Type", "multipart/byteranges; boundary=" + boundary);
        for (std::size_t i = 0; i < parsed.ranges.size(); ++i) {
          const ByteRange& range = parsed.ranges[i];
          pieces.push_back({.literal = fmt::format(
                                "{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n",
                                i == 0 ? "" : "\r\n", boundary, ContentRange(range, size), type),
                            .offset = static_cast<std::uint64_t>(range.start),
                            .length = static_cast<std::uint64_t>(range.length)});
        }
        pieces.push_back({.literal = fmt::format("\r\n--{}--\r\n", boundary)});
      }
    }
  }
  if (pieces.empty()) {
    pieces.push_back({.literal = {}, .offset = 0, .length = static_cast<std::uint64_t>(size)});
  }
  response.SetHeader("Accept-Ranges", "bytes");
  response.body.clear();
  response.file = std::make_shared<const FileBody>(std::move(fd), path, std::move(pieces));
}

}  // namespace app::web::http
