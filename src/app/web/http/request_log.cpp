/*
 * Formats a request as one console line, with optional colours and a numbered line for each error,
 * and prints it. Durations are built backwards, from the unit and the last digit to the first, and
 * reversed at the end, which spares working out their length beforehand. Columns are padded by
 * characters, before colour codes are added.
 */
#include "app/web/http/request_log.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "app/base/console.h"
#include "app/base/text.h"

namespace app::web::http {

using base::Trim;
namespace {

// Appends the fraction v / 10^precision with trailing zeros dropped (no point when it is zero)
// and returns the integer part, as Go's duration printer does.
std::uint64_t TakeFraction(std::uint64_t v, int precision, std::string& reversed) {
  // Digits come out last first, so zeros are skipped until one is not zero. For v = 1500 and
  // precision 3 it drops two zeros, appends "5" and ".", and returns 1, which ends up as "1.5".
  bool printed = false;
  for (int i = 0; i < precision; ++i) {
    auto digit = static_cast<char>('0' + v % 10);
    printed = printed || digit != '0';
    if (printed) reversed.push_back(digit);
    v /= 10;
  }
  if (printed) reversed.push_back('.');
  return v;
}

void TakeInteger(std::uint64_t v, std::string& reversed) {
  // The loop runs at least once, so that 0 gives "0", as in the minutes of "1h0m5s".
  do {
    reversed.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  } while (v > 0);
}

// Counts UTF-8 code points, so padding is by characters.
std::size_t CharacterCount(std::string_view text) {
  std::size_t count = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are not counted: "1.5µs" is six bytes but
  // five characters.
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

std::string PadLeft(std::string_view text, std::size_t width) {
  std::size_t n = CharacterCount(text);
  return std::string(n < width ? width - n : 0, ' ') + std::string(text);
}

std::string PadRight(std::string_view text, std::size_t width) {
  std::size_t n = CharacterCount(text);
  return std::string(text) + std::string(n < width ? width - n : 0, ' ');
}

std::string_view StatusColour(int status) {
  if (status >= 200 && status < 300) return "\x1b[97;42m";
  if (status >= 300 && status < 400) return "\x1b[90;47m";
  if (status >= 400 && status < 500) return "\x1b[90;43m";
  // Everything outside 200 to 499 lands here, 1xx as well as 5xx.
  return "\x1b[97;41m";
}

std::string_view MethodColour(std::string_view method) {
  if (method == "GET") return "\x1b[97;44m";
  if (method == "POST") return "\x1b[97;46m";
  if (method == "PUT") return "\x1b[90;43m";
  if (method == "DELETE") return "\x1b[97;41m";
  if (method == "PATCH") return "\x1b[97;42m";
  if (method == "HEAD") return "\x1b[97;45m";
  if (method == "OPTIONS") return "\x1b[90;47m";
  return "\x1b[0m";
}

constexpr std::string_view kReset = "\x1b[0m";

}  // namespace

std::string FormatCompactDuration(std::chrono::nanoseconds duration) {
  auto count = duration.count();
  bool negative = count < 0;
  // Negating in unsigned arithmetic also works for the smallest count, whose positive value
  // doesn't fit the signed type.
  std::uint64_t u = negative ? std::uint64_t(0) - static_cast<std::uint64_t>(count)
                             : static_cast<std::uint64_t>(count);
  if (u == 0) return "0s";
  std::string reversed;  // built from the end, like the digits it holds
  constexpr std::uint64_t kSecond = 1'000'000'000;
  // Below one second a single unit is used, and the precision is the number of decimal places from
  // nanoseconds to that unit: 0, 3 or 6.
  if (u < kSecond) {
    reversed.push_back('s');
    int precision = 0;
    if (u < 1'000) {
      reversed.push_back('n');
    } else if (u < 1'000'000) {
      precision = 3;
      reversed += "\xb5\xc2";  // "µ" (C2 B5) reversed byte-wise
    } else {
      precision = 6;
      reversed.push_back('m');
    }
    u = TakeFraction(u, precision, reversed);
    TakeInteger(u, reversed);
  } else {
    reversed.push_back('s');
    // Leaves whole seconds in `u`. 61.5 s becomes 61 with ".5" appended; 61 % 60 gives the 1
    // before the point and 61 / 60 the minute, so the result is "1m1.5s".
    u = TakeFraction(u, 9, reversed);
    TakeInteger(u % 60, reversed);
    u /= 60;
    if (u > 0) {
      reversed.push_back('m');
      TakeInteger(u % 60, reversed);
      u /= 60;
      // Hours are not split into days, so this last part can grow past 24.
      if (u > 0) {
        reversed.push_back('h');
        TakeInteger(u, reversed);
      }
    }
  }
  if (negative) reversed.push_back('-');
  return std::string(reversed.rbegin(), reversed.rend());
}

// Takes the first source that is not blank: the first item of X-Forwarded-For, then X-Real-Ip,
// then the connection's peer. "a, b" gives "a", while ", b" has a blank first item and falls
// through to X-Real-Ip.
std::string ClientAddress(const Request& request) {
  std::string_view forwarded = request.Header("X-Forwarded-For");
  if (!forwarded.empty()) {
    std::string_view first = Trim(forwarded.substr(0, forwarded.find(',')));
    if (!first.empty()) return std::string(first);
  }
  std::string_view real = Trim(request.Header("X-Real-Ip"));
  if (!real.empty()) return std::string(real);
  return request.peer_address;
}

std::string FormatRequestLogLine(const RequestLogEntry& entry) {
  auto latency = entry.latency;
  if (latency > std::chrono::minutes(1)) {
    // Cuts off the fraction to keep long times short: 61.5 s is shown as "1m1s". Exactly one
    // minute is not changed.
    latency = std::chrono::duration_cast<std::chrono::seconds>(latency);
  }
  std::time_t seconds = std::chrono::system_clock::to_time_t(entry.time);
  std::tm local{};
  // Fills the caller's own struct, where localtime would use storage shared between threads.
  localtime_r(&seconds, &local);

  std::string status = fmt::format("{:>3}", entry.status);
  std::string method = PadRight(entry.method, 7);
  // Colour goes on after padding, since the escape bytes would otherwise count towards the column
  // width.
  if (entry.colour) {
    status = fmt::format("{}{}{}", StatusColour(entry.status), status, kReset);
    method = fmt::format("{}{}{}", MethodColour(entry.method), method, kReset);
  }
  std::string line = fmt::format("[router] {:%Y/%m/%d - %H:%M:%S} | {} | {} | {} | {}  {}", local,
                                 status, PadLeft(FormatCompactDuration(latency), 13),
                                 PadLeft(entry.client_address, 15), method, entry.path);
  // Tests the flag, not the text, so a target that ends in a bare "?" is logged with it.
  if (entry.has_query) {
    line += '?';
    line += entry.query;
  }
  line += '\n';
  for (std::size_t i = 0; i < entry.errors.size(); ++i) {
    line += fmt::format("Error #{:02}: {}\n", i + 1, entry.errors[i]);
  }
  return line;
}

void WriteRequestLog(const RequestLogEntry& entry) {
  // The request line and its error lines go out in one call, as a single string.
  base::PrintStdout(FormatRequestLogLine(entry));
}

}  // namespace app::web::http
