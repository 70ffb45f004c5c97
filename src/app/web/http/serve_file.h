// Answers a GET request with a file from disk: content type by extension or sniffed from the
// content, Last-Modified with conditional requests judged by the modification time, and byte
// ranges (one range or several as multipart/byteranges). The body is streamed from the open file.
// Stateless; safe from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/web/http/router.h"

namespace app::web::http {

// Fills `context.response` with the file at `path`: 200 or 206 with the body streamed from the
// file, 304, 412 or 416 without it; a missing file gets 404 "404 page not found\n", one that may
// not be read 403 "403 Forbidden\n", any other failure to open it 500 "500 Internal Server
// Error\n" (all "text/plain; charset=utf-8").
void ServeFile(RouteContext& context, const std::string& path);

// The content type for a file name's extension ("" when the extension is not known); the
// extension is matched without regard to case.
std::string TypeByExtension(std::string_view name);

// The content type sniffed from the first bytes of a file (at most 512 are looked at): known
// signatures, else "text/plain; charset=utf-8" for text, else "application/octet-stream".
std::string DetectContentType(std::span<const char> head);

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT") for a time, in UTC, to the second.
std::string FormatHttpDate(std::chrono::system_clock::time_point time);

// Parses the three date forms HTTP allows (IMF-fixdate, RFC 850, asctime); none when malformed.
std::optional<std::chrono::sys_seconds> ParseHttpDate(std::string_view text);

}  // namespace app::web::http
