/*
 * Converts between the sizes people type or read and plain byte counts, and parses image
 * dimensions. ParseSize splits its text into whole part, fraction and unit, then works in integers
 * only, so no precision is lost on large values. FormatSize uses floating point, as it only has to
 * show three digits. Malformed or overflowing input gives an empty optional.
 */
#include "app/client/size.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>

#include "app/base/text.h"

namespace app::client {
namespace {

// Exclusive limit: accepted sizes also fit a signed 64-bit integer.
constexpr std::uint64_t kMaxSize = std::uint64_t{1} << 63;

std::optional<std::uint64_t> UnitFactor(std::string_view unit) {
  struct Unit {
    std::string_view names[4];
    std::uint64_t factor;
  };
  // Unused name slots are empty. They do no harm, because an empty unit already matches the first
  // row and means bytes.
  static constexpr Unit kUnits[] = {
      {{"", "b", "", ""}, 1},
      {{"k", "kb", "kib", ""}, std::uint64_t{1} << 10},
      {{"m", "mb", "mib", ""}, std::uint64_t{1} << 20},
      {{"g", "gb", "gib", ""}, std::uint64_t{1} << 30},
  };
  for (const Unit& u : kUnits) {
    for (std::string_view name : u.names) {
      if (base::EqualsIgnoreCase(name, unit) && (!name.empty() || unit.empty())) return u.factor;
    }
  }
  return std::nullopt;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// For an unsigned type from_chars accepts no sign and no leading space, and it reports overflow;
// the end check refuses trailing characters.
std::optional<std::uint64_t> ParseWhole(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::uint64_t> ParseSize(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && IsDigit(text[at])) ++at;
  const std::string_view whole = text.substr(0, at);
  std::string_view fraction;
  if (at < text.size() && text[at] == '.') {
    const std::size_t start = ++at;
    while (at < text.size() && IsDigit(text[at])) ++at;
    fraction = text.substr(start, at - start);
    if (fraction.empty()) return std::nullopt;
  }
  // ".5M" is half a MiB: the whole part may be left out when a fraction follows.
  if (whole.empty() && fraction.empty()) return std::nullopt;
  const auto factor = UnitFactor(text.substr(at));
  if (!factor) return std::nullopt;
  // A byte has no fraction.
  if (!fraction.empty() && *factor == 1) return std::nullopt;
  const auto units = whole.empty() ? std::optional<std::uint64_t>(0) : ParseWhole(whole);
  // Keeps the product below 2^63 with room for the fraction, which adds less than one more unit.
  if (!units || *units >= kMaxSize / *factor) return std::nullopt;
  std::uint64_t bytes = *units * *factor;
  if (!fraction.empty()) {
    // The fraction in exact integer steps, rounded down to whole bytes (0.1M is 104857 bytes).
    std::uint64_t scale = 1;
    std::uint64_t numerator = 0;
    for (char c : fraction) {
      // Allows 18 fraction digits at most, so scale and numerator both stay within 64 bits.
      if (scale > kMaxSize / 10) return std::nullopt;
      scale *= 10;
      numerator = numerator * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // Nearly 10^18 times 2^30 needs more than 64 bits. For "1.5M" this is 5 * 1048576 / 10 =
    // 524288, added to 1048576.
    const unsigned __int128 part = static_cast<unsigned __int128>(numerator) * *factor;
    bytes += static_cast<std::uint64_t>(part / scale);
  }
  // Zero can also come from rounding down: "0.0001k" is a tenth of a byte.
  if (bytes == 0 || bytes >= kMaxSize) return std::nullopt;
  return bytes;
}

std::string FormatSize(std::int64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr std::string_view kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  // Moves on at 1000, not 1024, so that four-digit values are avoided: 1536000 bytes are 1500 KiB
  // and show as "1.46 MiB".
  while (value >= 1000 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  const int decimals = value < 10 ? 2 : value < 100 ? 1 : 0;
  return fmt::format("{:.{}f} {}", value, decimals, kUnits[unit]);
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> ParseDimensions(std::string_view text) {
  const std::size_t x = text.find_first_of("xX");
  if (x == std::string_view::npos) return std::nullopt;
  const auto width = ParseWhole(text.substr(0, x));
  // A second "x" lands in the height and makes it fail, as in "8x6x4".
  const auto height = ParseWhole(text.substr(x + 1));
  if (!width || !height || *width == 0 || *height == 0) return std::nullopt;
  return std::pair(*width, *height);
}

}  // namespace app::client
