/*
 * Turns a path into a file response in a fixed order: open, check the kind of file, evaluate the
 * preconditions, find the content type, then resolve the byte ranges into a list of pieces. One
 * descriptor serves the size, the sniffing and the body, so they describe the same file even if
 * the path is replaced meanwhile. Failures leave early through Fail or FailForErrno, and the body
 * is attached at the very end.
 */
#include "app/web/http/serve_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "app/base/os/file_time.h"
#include "app/web/http/byte_ranges.h"
#include "app/web/http/content_type.h"
#include "app/web/http/http_date.h"
#include "app/web/http/preconditions.h"

namespace app::web::http {
namespace {

using Seconds = std::chrono::sys_seconds;


// Drops any file so that the text is the body. Other fields stay as they are, which lets the 416
// answer keep the Content-Range set just before.
void Fail(Response& response, int status, std::string_view body) {
  response.status = status;
  response.file.reset();
  response.SetHeader("Content-Type", std::string(kTextPlain));
  response.SetHeader("X-Content-Type-Options", "nosniff");
  response.body = body;
}

void FailForErrno(Response& response, int error_number) {
  // ENOTDIR means that a parent in the path is not a folder, so nothing can exist there: to the
  // client that is the same as a missing file.
  if (error_number == ENOENT || error_number == ENOTDIR) {
    Fail(response, 404, "404 page not found\n");
  } else if (error_number == EACCES || error_number == EPERM) {
    Fail(response, 403, "403 Forbidden\n");
  } else {
    Fail(response, 500, "500 Internal Server Error\n");
  }
}

// The content type a route set, else the one of the extension, else the sniffed one; none when
// the file cannot be read.
std::optional<std::string> ContentTypeOf(const Response& response, const std::string& path,
                                         int fd) {
  std::string type(response.Header("Content-Type"));
  if (type.empty()) type = TypeByExtension(path);
  if (!type.empty()) return type;
  std::array<char, kSniffBytes> head{};
  ssize_t got;
  do {
    // pread takes its own offset and leaves the descriptor's position alone. It may return fewer
    // bytes than asked, zero for an empty file, hence the span over just what was read.
    got = ::pread(fd, head.data(), head.size(), 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::nullopt;
  return DetectContentType(std::span<const char>(head.data(), static_cast<std::size_t>(got)));
}

}  // namespace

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
  // A modification time of zero counts as unknown: no Last-Modified is sent and the preconditions
  // get no date. Fractions of a second are dropped, as HTTP dates have none.
  if (const timespec mtime = base::os::ModifiedTime(info); mtime.tv_sec != 0) {
    modified = Seconds(std::chrono::seconds(mtime.tv_sec));
    response.SetHeader("Last-Modified", FormatHttpDate(*modified));
  }
  // Comes after Last-Modified is set, so 304 and 412 carry it, and before the Range header is
  // looked at, so neither is turned into a 206.
  switch (EvaluatePreconditions(request, modified)) {
    case Precondition::kNotModified:
      response.status = 304;
      return;
    case Precondition::kFailed:
      response.status = 412;
      return;
    case Precondition::kSend:
      break;
  }
  std::string_view range_header = request.Header("Range");
  // Clearing the header makes the rest behave as if no range had been asked for, and the whole
  // file goes out with 200.
  if (!range_header.empty() && !RangeStillApplies(request, modified)) range_header = {};

  std::optional<std::string> type = ContentTypeOf(response, path, fd->get());
  if (!type) return Fail(response, 500, "500 Internal Server Error\n");
  response.SetHeader("Content-Type", *type);

  std::vector<FileBody::Piece> pieces;
  response.status = 200;
  if (!range_header.empty()) {
    ParsedRanges parsed = ParseRanges(range_header, size);
    if (parsed.unsatisfiable) {
      response.SetHeader("Content-Range", fmt::format("bytes */{}", size));
      return Fail(response, 416, "invalid range: failed to overlap\n");
    }
    std::int64_t total = 0;
    // Overlaps count twice: for a file of 100 bytes, two ranges of 80 add up to 160 and the whole
    // file is sent instead.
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
        // The answer's own type is now multipart, so the file's type is passed along separately.
        pieces = MultipartPieces(parsed.ranges, size, *type, boundary);
      }
    }
  }
  // Reached with no pieces when there was no usable range; the status is then still 200. An empty
  // file gets one piece of length zero.
  if (pieces.empty()) {
    pieces.push_back({.literal = {}, .offset = 0, .length = static_cast<std::uint64_t>(size)});
  }
  response.SetHeader("Accept-Ranges", "bytes");
  response.body.clear();
  // The descriptor moves into the body, which needs it after this function returns; fd is null
  // from here on.
  response.file = std::make_shared<const FileBody>(std::move(fd), path, std::move(pieces));
}

}  // namespace app::web::http
