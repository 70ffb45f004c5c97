// Path arguments for external encoders: a relative path that begins with "-" would be read as an
// option, so it is passed as "./-...". Every other path is passed unchanged. Pure.
#pragma once

#include <string>
#include <string_view>

namespace app::encoders {

std::string PathArg(std::string_view path);

}  // namespace app::encoders
