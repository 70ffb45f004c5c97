// Small ASCII text helpers shared by the HTTP code. Pure functions; safe from any thread.
#pragma once

#include <algorithm>
#include <cctype>
#include <string_view>

namespace app::base {

// Equal when compared byte by byte with ASCII letters folded to lower case.
inline bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// `text` without leading and trailing spaces, tabs, carriage returns and line feeds.
inline std::string_view Trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const std::size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
}

}  // namespace app::base
