/*
 * Converts between times and HTTP date text with fixed English name tables, so the locale plays no
 * part. Each parser first checks the length and separators of its form, then reads the fields as
 * optionals, and Compose turns them into a time or into nothing if one is missing. The three forms
 * already differ in how the day name ends, so a text fits at most one of them and the order of the
 * attempts does not change the result. Names are matched with exact case, and the day name is not
 * compared with the date.
 */
#include "app/web/http/http_date.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace app::web::http {
namespace {

using Seconds = std::chrono::sys_seconds;

// Indexed by the weekday's C encoding, in which Sunday is 0, so the order matters.
constexpr std::array<std::string_view, 7> kDayNames = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDayNames = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads exactly `width` digits at `pos`.
std::optional<int> Digits(std::string_view text, std::size_t pos, std::size_t width) {
  // Gives none for a field that runs past the end, so callers may ask before they have checked the
  // length.
  if (pos + width > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    // Signs and spaces are refused as well: neither "+6" nor " 6" is a two-digit number here.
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
  // The order of the tests matters: the separators are indexed only after the length is known to
  // suffice, and the values are read only once all three are present. A leap second, 60, is
  // refused.
  if (!hours || !minutes || !seconds || text.size() < pos + 8 || text[pos + 2] != ':' ||
      text[pos + 5] != ':' || *hours > 23 || *minutes > 59 || *seconds > 59) {
    return std::nullopt;
  }
  return std::chrono::hours(*hours) + std::chrono::minutes(*minutes) +
         std::chrono::seconds(*seconds);
}

// Takes the fields as optionals so that the parsers can pass on what they read without testing
// each one.
std::optional<Seconds> Compose(int year, std::optional<int> month, std::optional<int> day,
                               std::optional<std::chrono::seconds> clock) {
  if (!month || !day || !clock) return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year(year),
                                   std::chrono::month(static_cast<unsigned>(*month)),
                                   std::chrono::day(static_cast<unsigned>(*day))};
  // Refuses days the month does not have. Without this, the conversion below would carry 31 Nov
  // over to 1 Dec instead of failing.
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date) + *clock;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<Seconds> ParseImfFixdate(std::string_view text) {
  // The length comes first because the fixed positions after it rely on it: day at 5, month at 8,
  // year at 12, clock at 17, zone at 25.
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
  // The day name varies in length, so the other positions are counted from the text after the
  // comma.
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
  // Two-digit years are split at 69: 94 gives 1994 and 69 gives 1969, while 68 gives 2068.
  int year = *short_year >= 69 ? 1900 + *short_year : 2000 + *short_year;
  return Compose(year, Month(rest.substr(3, 3)), Digits(rest, 0, 2), ClockTime(rest, 10));
}

// "Sun Nov  6 08:49:37 1994" (the day may also be two digits)
std::optional<Seconds> ParseAsctime(std::string_view text) {
  // This form names no zone; the time is taken as UTC like the others.
  if (text.size() != 24 || !OneOf(text.substr(0, 3), kDayNames) || text[3] != ' ' ||
      text[7] != ' ' || text[10] != ' ' || text[19] != ' ') {
    return std::nullopt;
  }
  // A one-digit day is padded with a space, which Digits would refuse, so only the digit at 9 is
  // read then.
  std::optional<int> day = text[8] == ' ' ? Digits(text, 9, 1) : Digits(text, 8, 2);
  auto year = Digits(text, 20, 4);
  if (!year) return std::nullopt;
  return Compose(*year, Month(text.substr(4, 3)), day, ClockTime(text, 11));
}

}  // namespace

std::string FormatHttpDate(std::chrono::system_clock::time_point time) {
  // Rounding down, not toward zero, keeps times before 1970 right: half a second before the epoch
  // is 23:59:59 on 31 Dec 1969. It also keeps the time of day below from being negative.
  auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  auto days = std::chrono::floor<std::chrono::days>(seconds);
  std::chrono::year_month_day date{days};
  // For 784111777 seconds, days is 9075 and 31777 seconds remain, which is 08:49:37.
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

const std::string& HttpDateNow() {
  thread_local Seconds cached_second{};
  thread_local std::string cached;
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // The empty text marks a thread's first call. Comparing for inequality also refreshes the text
  // when the system clock is set back.
  if (cached.empty() || now != cached_second) {
    cached = FormatHttpDate(now);
    // Set after the text, so if formatting throws, the old second stays and the next call tries
    // again.
    cached_second = now;
  }
  return cached;
}

}  // namespace app::web::http
