// The edge of the compression requests: a request's CompressOptions turned, once, into the typed
// choices that the records and the pipeline read, or refused when its choices contradict each
// other. Stateless; safe from any thread.
#pragma once

#include <expected>

#include "app/base/error.h"
#include "app/pipeline/choices.h"
#include "rpc.pb.h"

namespace app::web {

// The refusals of `lossless` with a choice that cannot keep every pixel, and of a target size
// with AVIF (the target-size search writes the source's own format).
extern const Error errorLosslessWithTargetSize;  // "lossless cannot be combined with a target size"
extern const Error errorLosslessWithAvif;        // "lossless cannot be combined with format avif"
extern const Error errorLosslessWithWebpLossy;   // "... with format webp_lossy"
extern const Error errorAvifWithTargetSize;  // "a target size cannot be combined with format avif"

// The choices of `options`. `format` "" keeps the source format; "webp_lossy", "webp_lossless"
// and "avif" (exactly) convert; any other value is OutputFormat::kUnsupported, which a run
// refuses only when it comes to convert. A pixel size that no resize may produce is kept as its
// refusal (pipeline::Choices::resize), reported by the run. Refused here, before anything is
// queued or run: `lossless` with a target size, with "avif" or with "webp_lossy"; "avif" with a
// target size.
std::expected<pipeline::Choices, Error> ParseCompressOptions(const CompressOptions& options);

}  // namespace app::web
