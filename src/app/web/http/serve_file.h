// Answers a GET request with a file from disk: its content type (content_type.h), Last-Modified
// with the conditional requests it decides (preconditions.h), and byte ranges (byte_ranges.h).
// The body is streamed from the open file. Stateless; safe from any thread; opens and reads the
// file, so it runs off the io threads.
#pragma once

#include <string>

#include "app/web/http/router.h"

namespace app::web::http {

// Fills `context.response` with the file at `path`: 200 or 206 with the body streamed from the
// file, 304, 412 or 416 without it; a missing file gets 404 "404 page not found\n", one that may
// not be read 403 "403 Forbidden\n", any other failure to open it 500 "500 Internal Server
// Error\n" (all "text/plain; charset=utf-8").
void ServeFile(RouteContext& context, const std::string& path);

}  // namespace app::web::http
