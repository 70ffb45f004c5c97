/*
 * Weighs a request's conditional headers in a fixed order and reduces them to one answer: send,
 * not modified or failed. Each check yields kNone when its header is absent or can't be applied,
 * and that result lets the date header stand in for the entity tag header. Since files carry no
 * tag, "*" is the only list item that can match.
 */
#include "app/web/http/preconditions.h"

#include <string_view>

#include "app/web/http/http_date.h"

namespace app::web::http {
namespace {

using Seconds = std::chrono::sys_seconds;

// A header's verdict: absent (or not applicable), true or false.
enum class Condition { kNone, kTrue, kFalse };

bool ListHasStar(std::string_view value) {
  for (std::string_view tag : SplitHeaderList(value)) {
    if (tag == "*") return true;
  }
  return false;
}

bool IsSafe(const Request& request) { return request.method == "GET" || request.method == "HEAD"; }

// The date in `header`, when the header is there, parses, and the file's time is known.
std::optional<Seconds> DateHeader(const Request& request, std::string_view header,
                                  std::optional<Seconds> modified) {
  std::string_view value = request.Header(header);
  if (value.empty() || !modified) return std::nullopt;
  return ParseHttpDate(value);
}

// "*" holds because there is a file; a list of tags alone can't match and leads to 412.
Condition CheckIfMatch(const Request& request) {
  std::string_view value = request.Header("If-Match");
  if (value.empty()) return Condition::kNone;
  return ListHasStar(value) ? Condition::kTrue : Condition::kFalse;
}

Condition CheckIfUnmodifiedSince(const Request& request, std::optional<Seconds> modified) {
  auto since = DateHeader(request, "If-Unmodified-Since", modified);
  if (!since) return Condition::kNone;
  // Equal times count as unmodified: with the file at second 100, a header date of 100 holds and
  // 99 fails.
  return *modified <= *since ? Condition::kTrue : Condition::kFalse;
}

// The sense is reversed from If-Match: kTrue means that nothing matched, so the file may be sent.
Condition CheckIfNoneMatch(const Request& request) {
  std::string_view value = request.Header("If-None-Match");
  if (value.empty()) return Condition::kNone;
  return ListHasStar(value) ? Condition::kFalse : Condition::kTrue;
}

Condition CheckIfModifiedSince(const Request& request, std::optional<Seconds> modified) {
  // This condition counts for GET and HEAD alone; other methods go on as if it were absent.
  if (!IsSafe(request)) return Condition::kNone;
  auto since = DateHeader(request, "If-Modified-Since", modified);
  if (!since) return Condition::kNone;
  return *modified <= *since ? Condition::kFalse : Condition::kTrue;
}

}  // namespace

Precondition EvaluatePreconditions(const Request& request, std::optional<Seconds> modified) {
  Condition condition = CheckIfMatch(request);
  // The date is consulted only when If-Match is absent; a true If-Match settles this step even if
  // the date would fail.
  if (condition == Condition::kNone) condition = CheckIfUnmodifiedSince(request, modified);
  if (condition == Condition::kFalse) return Precondition::kFailed;
  Condition none_match = CheckIfNoneMatch(request);
  // If-None-Match, when present, likewise overrides If-Modified-Since: a list of tags sends the
  // file even when the date says it has not changed.
  if (none_match == Condition::kFalse ||
      (none_match == Condition::kNone &&
       CheckIfModifiedSince(request, modified) == Condition::kFalse)) {
    return IsSafe(request) ? Precondition::kNotModified : Precondition::kFailed;
  }
  return Precondition::kSend;
}

bool RangeStillApplies(const Request& request, std::optional<Seconds> modified) {
  if (!IsSafe(request)) return true;
  std::string_view value = request.Header("If-Range");
  if (value.empty()) return true;
  // An entity tag never matches: files are served without one.
  if (value.starts_with('"') || value.starts_with("W/")) return false;
  auto date = ParseHttpDate(value);
  // Needs the very same second, not just a later date. An unknown file time or a date that doesn't
  // parse also gives false, so the whole file is sent.
  return modified && date && *date == *modified;
}

}  // namespace app::web::http
