#include "app/encoders/jpegtran.h"

#include <utility>

#include "app/base/fs.h"
#include "app/encoders/execute.h"
#include "app/encoders/jpeg_metadata.h"
#include "app/encoders/no_output.h"

namespace app::encoders {

Error Jpegtran(const std::string& binDir, const std::string& fullPath,
               const std::string& outputPath, base::StopToken stop) {
  // "-copy all" keeps every marker segment; the trim then removes what the lossy path removes.
  auto output =
      Execute(binDir, "jpegtran", {"-optimize", "-progressive", "-copy", "all", PathArg(fullPath)},
              {}, std::move(stop));
  if (!output) return output.error();
  if (output->empty()) return errorNoOutput("jpegtran");
  auto jpeg = TrimJpegMetadata(*std::move(output), "Jpegtran");
  if (!jpeg) return jpeg.error();
  return base::fs::WriteFile(outputPath, *jpeg);
}

}  // namespace app::encoders
