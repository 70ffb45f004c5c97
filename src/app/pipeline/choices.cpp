/*
 * Picks a string literal by output format, so the returned view stays valid for the whole run.
 */
#include "app/pipeline/choices.h"

namespace app::pipeline {

std::string_view OutputExtension(OutputFormat format) {
  switch (format) {
    case OutputFormat::kWebpLossy:
    case OutputFormat::kWebpLossless:
      return ".webp";
    case OutputFormat::kAvif:
      return ".avif";
    case OutputFormat::kSource:
    case OutputFormat::kUnsupported:
      break;
  }
  // Also reached by a value outside the enumerators.
  return "";
}

}  // namespace app::pipeline
