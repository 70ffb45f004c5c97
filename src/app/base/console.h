// The one way to write plain lines to standard output or standard error besides the logger (the
// lines whose form is fixed: request lines, dumps, search progress, segment notices, crash
// reports). Each text goes out in one write and is flushed at once, so lines from concurrent
// threads never interleave.
#pragma once

#include <string_view>

namespace app::base {

// Writes `text` as it is (the caller ends it with a line feed) and flushes.
void PrintStdout(std::string_view text);
void PrintStderr(std::string_view text);

}  // namespace app::base
