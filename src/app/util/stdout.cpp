/*
 * Writes the text by its length, needing no terminating null.
 */
#include "app/util/stdout.h"

#include <cstdio>

namespace app::util {

void PrintStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace app::util
