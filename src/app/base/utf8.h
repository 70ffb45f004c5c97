// Making failure texts safe for protobuf string fields, which must hold valid UTF-8. Pure.
#pragma once

#include <string>
#include <string_view>

namespace app::base {

// Replaces each byte that does not begin a well-formed UTF-8 sequence (stray continuation byte,
// truncated, overlong or surrogate sequence) and each U+FFFD character with one "?"; every other
// character passes through unchanged.
std::string MakeUtf8Valid(std::string_view text);

// Length of the well-formed UTF-8 sequence starting at text[i], or 0 when none starts there.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t i);

}  // namespace app::base
