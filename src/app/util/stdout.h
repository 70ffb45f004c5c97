// Diagnostic lines written straight to standard output (not through the logger). Each text goes
// out in one write and is flushed at once, so lines from concurrent threads never interleave.
#pragma once

#include <string_view>

namespace app::util {

// Writes `text` as it is (the caller ends it with a line feed) and flushes.
void PrintStdout(std::string_view text);

}  // namespace app::util
