// Fixed-width integers in byte buffers, in either byte order, and prefix tests of byte buffers:
// what the container parsers read their fields with. Pure functions; safe from any thread. The
// caller guarantees that the bytes read or written exist.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>

namespace app::base {

enum class ByteOrder { kLittleEndian, kBigEndian };

inline std::uint16_t Read16(const std::uint8_t* p, ByteOrder order) {
  return order == ByteOrder::kBigEndian ? static_cast<std::uint16_t>(p[0] << 8 | p[1])
                                        : static_cast<std::uint16_t>(p[1] << 8 | p[0]);
}

inline std::uint32_t Read32(const std::uint8_t* p, ByteOrder order) {
  if (order == ByteOrder::kBigEndian) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
  }
  return std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}

inline void Write32(std::uint8_t* p, std::uint32_t value, ByteOrder order) {
  for (int i = 0; i < 4; ++i) {
    const int shift = order == ByteOrder::kBigEndian ? 24 - 8 * i : 8 * i;
    p[i] = static_cast<std::uint8_t>(value >> shift);
  }
}

inline std::uint16_t ReadBE16(const std::uint8_t* p) { return Read16(p, ByteOrder::kBigEndian); }
inline std::uint32_t ReadBE32(const std::uint8_t* p) { return Read32(p, ByteOrder::kBigEndian); }
inline std::uint16_t ReadLE16(const std::uint8_t* p) { return Read16(p, ByteOrder::kLittleEndian); }

// True when `bytes` begins with the bytes of `prefix`.
inline bool StartsWith(std::span<const std::uint8_t> bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), bytes.begin(),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

}  // namespace app::base
