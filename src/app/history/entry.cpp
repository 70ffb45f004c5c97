/*
 * Gives states their text and tests by string comparison alone whether one path lies under
 * another.
 */
#include "app/history/entry.h"

namespace app::history {

std::string_view StateName(State state) {
  switch (state) {
    case State::kPending:
      return "pending";
    case State::kReplaced:
      return "replaced";
    case State::kRestored:
      return "restored";
    case State::kSuperseded:
      return "superseded";
  }
  return "unknown";
}

bool Under(std::string_view path, std::string_view prefix) {
  if (!path.starts_with(prefix)) return false;
  // The match must end at a separator: "/a/b" covers "/a/b/c" but not "/a/bc".
  return path.size() == prefix.size() || prefix.ends_with('/') || path[prefix.size()] == '/';
}

}  // namespace app::history
