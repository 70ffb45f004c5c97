// SHA-256 (FIPS 180-4) of a byte string, for names derived from paths that must stay short and
// never collide, and of files fed piece by piece (the digests that prove a file is the one the
// service wrote). The functions are pure; a Sha256Stream belongs to one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace app::base {

using Digest = std::array<std::uint8_t, 32>;

// A digest computed over bytes given in any number of pieces.
class Sha256Stream {
 public:
  void Update(std::span<const std::uint8_t> bytes);
  void Update(std::string_view bytes);
  // The digest of everything given; the stream is spent afterwards.
  Digest Finish();

 private:
  std::array<std::uint32_t, 8> state_ = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                         0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::array<std::uint8_t, 64> block_{};
  std::size_t held_ = 0;  // bytes waiting in block_
  std::uint64_t total_ = 0;
};

Digest Sha256(std::string_view bytes);

// A digest as 64 lower-case hex digits.
std::string DigestHex(const Digest& digest);

// The digest as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view bytes);

}  // namespace app::base
