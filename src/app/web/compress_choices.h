// The edge of the compression requests: a request's CompressOptions turned, once, into the typed
// choices that the records and the pipeline read. Stateless; safe from any thread.
#pragma once

#include "app/pipeline/choices.h"
#include "rpc.pb.h"

namespace app::web {

// The choices of `options`. `format` "" keeps the source format, "webp_lossy" and
// "webp_lossless" (exactly) convert, any other value is OutputFormat::kUnsupported, which a run
// refuses only when it comes to convert. A pixel size that no resize may produce is kept as its
// refusal (pipeline::Choices::resize), reported by the run as before.
pipeline::Choices ParseCompressOptions(const CompressOptions& options);

}  // namespace app::web
