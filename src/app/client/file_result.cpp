/*
 * Maps a service failure text to an outcome or to words for a person, and an outcome to its
 * machine name. Texts are matched whole and case-sensitively, and an unknown one counts as Failed
 * and keeps its own wording.
 */
#include "app/client/file_result.h"

namespace app::client {
namespace {

// Both views point at string literals, so they stay valid for the whole run.
struct Wording {
  std::string_view name;
  std::string_view words;
};

// The service's fixed failure names (pipeline/errors.h) and how a person reads them.
constexpr Wording kWordings[] = {
    {"COMPRESS_LARGER", "result would be larger; kept the original"},
    {"ALREADY_COMPRESSED", "already compressed; kept as it is"},
    {"FORMAT_NOT_SUPPORTED", "not a PNG, JPEG or GIF image"},
    {"RENAME_FILENAME_FAILED", "could not make a working copy beside the image"},
    {"TARGET_SIZE_REQUIRED", "a target size is needed for this"},
    {"not compressed", "not compressed"},
    {"no backup", "no backup to restore from"},
};

}  // namespace

Outcome OutcomeOfFailure(std::string_view error) {
  if (error == "ALREADY_COMPRESSED" || error == "COMPRESS_LARGER") return Outcome::Unchanged;
  // The service stopped before the compression finished; the image is as it was.
  if (error == "cancelled") return Outcome::Unfinished;
  return Outcome::Failed;
}

// "cancelled" has no entry in the table and so comes back unchanged.
std::string PlainError(std::string_view error) {
  for (const Wording& wording : kWordings) {
    if (wording.name == error) return std::string(wording.words);
  }
  return std::string(error);
}

std::string_view OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::Waiting:
      return "waiting";
    case Outcome::Compressed:
      return "compressed";
    case Outcome::Unchanged:
      return "unchanged";
    case Outcome::Failed:
      return "failed";
    case Outcome::Unfinished:
      return "unfinished";
  }
  // Reached only by a value outside the enumerators; without a default case, compilers can warn
  // when a new one is not handled.
  return "unknown";
}

}  // namespace app::client
