// The router's request-log line: one line per request on standard output, in fixed columns, with
// the errors the handler attached. Formatting is pure; writing is one whole write per request.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "app/web/http/http_types.h"

namespace app::web::http {

// A duration in Go's compact notation: "0s", "850ns", "250µs", "1.5ms", "2.25s", "1m30s", "2h0m1s".
std::string FormatCompactDuration(std::chrono::nanoseconds duration);

// The client address the log shows: first X-Forwarded-For entry, else X-Real-Ip, else the peer.
std::string ClientAddress(const Request& request);

struct RequestLogEntry {
  std::chrono::system_clock::time_point time;
  int status = 0;
  std::chrono::nanoseconds latency{0};
  std::string client_address;
  std::string method;
  std::string path;
  std::string query;
  bool has_query = false;
  std::vector<std::string> errors;
  bool colour = false;  // escape sequences around status and method (terminal output only)
};

std::string FormatRequestLogLine(const RequestLogEntry& entry);

// Writes the formatted entry to standard output in one write.
void WriteRequestLog(const RequestLogEntry& entry);

}  // namespace app::web::http
