/*
 * Keeps a path such as "-a.png" from being read as an option.
 */
#include "app/encoders/encoder_args.h"

namespace app::encoders {

std::string PathArg(std::string_view path) {
  if (path.starts_with('-')) return "./" + std::string(path);
  return std::string(path);
}

}  // namespace app::encoders
