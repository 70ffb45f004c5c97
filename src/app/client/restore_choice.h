// The answer to the restore prompt: "a"/"all", "n"/"none" (or nothing), or row numbers and
// ranges of the table such as "1 3-5" or "2,4". Pure; safe from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace app::client {

// The chosen row numbers (1-based, ascending, each once) out of `rows`; an error text for an
// answer that is not one of the forms above or names a row outside 1..rows.
std::expected<std::vector<int>, std::string> ParseRestoreChoice(std::string_view answer, int rows);

}  // namespace app::client
