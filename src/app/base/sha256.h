// SHA-256 (FIPS 180-4) of a byte string, for names derived from paths that must stay short and
// never collide. Pure; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace app::base {

std::array<std::uint8_t, 32> Sha256(std::string_view bytes);

// The digest as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view bytes);

}  // namespace app::base
