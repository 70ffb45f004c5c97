/*
 * Turns the typed answer into row numbers, or into an error text that can be shown as it is. Words
 * that stand for the whole answer are tried first; anything else is cut at spaces, commas and tabs
 * into single rows and ranges. RowNumber checks both ends of a range against 1 to rows before it
 * is expanded, and the first bad word rejects the whole answer.
 */
#include "app/client/restore_choice.h"

#include <fmt/format.h>

#include <charconv>
#include <set>

#include "app/base/text.h"

namespace app::client {
namespace {

std::expected<int, std::string> RowNumber(std::string_view text, int rows) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so the end is checked too: "3x" would
  // otherwise pass as 3.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::unexpected(fmt::format("\"{}\" is not a number", text));
  }
  if (value < 1 || value > rows) {
    return std::unexpected(fmt::format("there is no row {} (rows are 1 to {})", value, rows));
  }
  return value;
}

}  // namespace

std::expected<std::vector<int>, std::string> ParseRestoreChoice(std::string_view answer, int rows) {
  const std::string_view trimmed = base::Trim(answer);
  if (trimmed.empty() || base::EqualsIgnoreCase(trimmed, "n") ||
      base::EqualsIgnoreCase(trimmed, "none")) {
    return std::vector<int>();
  }
  std::vector<int> all;
  if (base::EqualsIgnoreCase(trimmed, "a") || base::EqualsIgnoreCase(trimmed, "all")) {
    for (int row = 1; row <= rows; ++row) all.push_back(row);
    return all;
  }
  // The set sorts and drops repeats: "3 1-3" gives 1, 2, 3.
  std::set<int> chosen;
  std::string_view rest = trimmed;
  while (!rest.empty()) {
    const std::size_t end = rest.find_first_of(" ,\t");
    const std::string_view word = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // Neighbouring separators, as in "2, 4", leave an empty word between them.
    if (word.empty()) continue;
    const std::size_t dash = word.find('-');
    if (dash == std::string_view::npos) {
      auto row = RowNumber(word, rows);
      if (!row) return std::unexpected(row.error());
      chosen.insert(*row);
      continue;
    }
    // The split is at the first dash, so "1-3-5" fails on "3-5" and "2-" on an empty number.
    auto first = RowNumber(word.substr(0, dash), rows);
    if (!first) return std::unexpected(first.error());
    auto last = RowNumber(word.substr(dash + 1), rows);
    if (!last) return std::unexpected(last.error());
    if (*first > *last) return std::unexpected(fmt::format("\"{}\" runs backwards", word));
    for (int row = *first; row <= *last; ++row) chosen.insert(row);
  }
  return std::vector<int>(chosen.begin(), chosen.end());
}

}  // namespace app::client
