// Synchronous compression of one file that is not managed: no backup, no size comparison.
// Stateless; takes no lock.
#pragma once

#include <cstdint>
#include <string>

#include "app/base/error.h"
#include "rpc.pb.h"

namespace app::pipeline {

struct CompressSyncResult {
  std::int64_t size = 0;   // bytes of the result file
  std::string outputPath;  // output_dir joined with the base name of the path
  std::string format;      // content format of the source
  Error err;
};

CompressSyncResult CompressSync(const std::string& path, const CompressOptions& options);

}  // namespace app::pipeline
