// Conditional requests for a file, judged by its modification time (files are served without an
// entity tag): If-Match, If-Unmodified-Since, If-None-Match and If-Modified-Since decide whether
// the file is sent at all, If-Range whether a Range header still counts. Stateless; safe from any
// thread.
#pragma once

#include <chrono>
#include <optional>

#include "app/web/http/http_types.h"

namespace app::web::http {

enum class Precondition {
  kSend,         // answer as asked
  kNotModified,  // 304, without a body
  kFailed,       // 412, without a body
};

// What the conditional headers of `request` decide for a file last modified at `modified` (none
// when the file's time is unknown: date conditions are then ignored).
Precondition EvaluatePreconditions(const Request& request,
                                   std::optional<std::chrono::sys_seconds> modified);

// False when the request's If-Range names another version of the file (an entity tag, or a date
// other than `modified`): the whole file is sent instead of the ranges asked for.
bool RangeStillApplies(const Request& request, std::optional<std::chrono::sys_seconds> modified);

}  // namespace app::web::http
