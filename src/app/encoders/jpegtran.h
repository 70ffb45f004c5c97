// Lossless JPEG optimisation with "jpegtran" (libjpeg-turbo's): the DCT coefficients are kept
// as they are and only their coding is redone (optimised Huffman tables, progressive scans), so
// the result decodes to exactly the source's pixels; then the metadata trim of every JPEG the
// service writes (jpeg_metadata.h). Stateless.
#pragma once

#include <string>

#include "app/base/error.h"
#include "app/base/stop_token.h"

namespace app::encoders {

// Rewrites the JPEG at `fullPath` into `outputPath` with the encoder in `binDir`. Any complaint
// of the encoder fails the run (a source it cannot read cleanly is not one whose pixels it could
// promise to keep), and so does nothing on its standard output (errorNoOutput, no_output.h).
// `stop` ends the encoder early ("cancelled", as in Execute).
Error Jpegtran(const std::string& binDir, const std::string& fullPath,
               const std::string& outputPath, base::StopToken stop = {});

}  // namespace app::encoders
