// HTTP dates: the one formatter (IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT"), the parser of the
// three forms HTTP allows, and the current second's date for response heads. Safe from any
// thread (the current date is cached per thread).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace app::web::http {

// An HTTP date for a time, in UTC, to the second.
std::string FormatHttpDate(std::chrono::system_clock::time_point time);

// Parses the three date forms HTTP allows (IMF-fixdate, RFC 850, asctime); none when malformed.
std::optional<std::chrono::sys_seconds> ParseHttpDate(std::string_view text);

// The current time as an HTTP date, formatted at most once a second on each thread. The text
// stays valid until the calling thread asks again.
const std::string& HttpDateNow();

}  // namespace app::web::http
