// What became of one image in a run, and the plain words for the service's failure names.
// Plain values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace app::client {

enum class Outcome {
  Waiting,     // included, no final event yet
  Compressed,  // the smaller result is in place (or in the output folder)
  Unchanged,   // ALREADY_COMPRESSED or COMPRESS_LARGER: the original is kept; counts as success
  Failed,
  Unfinished,  // the run stopped before this image had a final event, or the service stopped
               // before its compression finished ("cancelled")
};

struct FileResult {
  std::uint64_t id = 0;
  std::string path;    // the image, absolute
  std::string output;  // where the result goes
  std::int64_t before = 0;
  std::int64_t after = -1;  // the result's size; -1 while unknown or when there is none
  Outcome outcome = Outcome::Waiting;
  std::string error;  // the service's failure text, as it came
  bool restored = false;
};

// The outcome of a final failure text: Unchanged for ALREADY_COMPRESSED and COMPRESS_LARGER,
// Unfinished for "cancelled", Failed for everything else.
Outcome OutcomeOfFailure(std::string_view error);

// A failure text in plain words, e.g. COMPRESS_LARGER → "result would be larger; kept the
// original"; texts without a plain form (an encoder's or the system's own) come back as they are.
std::string PlainError(std::string_view error);

// The machine name of an outcome: "compressed", "unchanged", "failed", "unfinished", "waiting".
std::string_view OutcomeName(Outcome outcome);

}  // namespace app::client
