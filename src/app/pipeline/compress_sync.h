// Synchronous compression of one file that is not managed: no backup, no size comparison.
// Stateless; takes no lock.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "app/base/error.h"
#include "app/base/stop_token.h"
#include "rpc.pb.h"

namespace app::pipeline {

struct CompressSyncResult {
  std::int64_t size = 0;   // bytes of the result file
  std::string outputPath;  // output_dir joined with the base name of the path
  std::string format;      // content format of the source
};

// Compresses the file at `path` into options.output_dir with the encoders in `binDir`; the
// requested format is not read (no conversion). Once `stop` is triggered (its caller went away)
// the running encoder is killed, the run's working files are removed, the source and the output
// path stay as they were, and the result is encoders::errorCancelled ("cancelled").
std::expected<CompressSyncResult, Error> CompressSync(const std::string& binDir,
                                                      const std::string& path,
                                                      const CompressOptions& options,
                                                      base::StopToken stop = {});

}  // namespace app::pipeline
