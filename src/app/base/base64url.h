// URL- and file-name-safe Base64 (RFC 4648 section 5: "-" and "_" for "+" and "/"), padded with
// "=" to a multiple of four characters; names backup and thumbnail files after an image's path.
// Pure function; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace app::base {

// Padded URL-safe encoding of `bytes` (any bytes, not only valid UTF-8).
std::string Base64UrlEncode(std::string_view bytes);

}  // namespace app::base
