// The end-of-run report: the summary table for people and the JSON document for scripts, both
// built from the same results. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "app/client/file_result.h"

namespace app::client {

struct Totals {
  int files = 0;
  int compressed = 0;
  int unchanged = 0;
  int failed = 0;
  int unfinished = 0;
  // Over the compressed and unchanged images: their sizes before, and after (an unchanged image
  // without a known result, or restored, counts with its size before).
  std::int64_t before = 0;
  std::int64_t after = 0;
};

Totals Sum(std::span<const FileResult> results);

// "46.9%" for the saving from `before` to `after`; "-" when nothing was saved or before is 0.
std::string Saving(std::int64_t before, std::int64_t after);

// A path as the table shows it: relative to `cwd` when it lies below it, else as it is.
std::string DisplayPath(std::string_view path, std::string_view cwd);

// The table: one numbered row per image (its number is what the restore prompt asks for), the
// sizes before and after, the saving or the failure in plain words, then the totals line.
std::string FormatTable(std::span<const FileResult> results, std::string_view cwd);

// {"files":[{"path","output","before","after","status","error","restored"}...],
//  "totals":{...},"interrupted":bool} on one line, ending in a line feed. "after" and "error"
// are null when there is none.
std::string FormatJson(std::span<const FileResult> results, bool interrupted);

// `text` as a JSON string literal, quotes included; bytes that are not UTF-8 become "?".
std::string JsonString(std::string_view text);

}  // namespace app::client
