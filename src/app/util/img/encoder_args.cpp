/*
 * Keeps a path such as "-a.png" from reading as an option: "./-a.png".
 */
#include "app/util/img/encoder_args.h"

namespace app::util::img {

std::string PathArg(std::string_view path) {
  if (path.starts_with('-')) return "./" + std::string(path);
  return std::string(path);
}

}  // namespace app::util::img
