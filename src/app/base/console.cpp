#include "app/base/console.h"

#include <cstdio>

namespace app::base {
namespace {

// One stdio call per text: the stream's own lock keeps concurrent texts whole.
void Write(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

void PrintStdout(std::string_view text) { Write(stdout, text); }

void PrintStderr(std::string_view text) { Write(stderr, text); }

}  // namespace app::base
