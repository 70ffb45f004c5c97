// Base64 (RFC 4648, padded) in its two alphabets: the standard one (section 4), as the gRPC-Web
// text form uses it, and the URL- and file-name-safe one (section 5: "-" and "_" for "+" and "/"),
// which names backup and thumbnail files after an image's path. Encoders, and the character table
// an incremental decoder of the standard form reads groups with. Pure functions and constant data;
// safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace app::base {

// Length of the padded encoding of `n` bytes.
constexpr std::size_t Base64EncodedSize(std::size_t n) { return (n + 2) / 3 * 4; }

// Padded standard-alphabet encoding of `bytes`.
std::string Base64Encode(std::string_view bytes);

// Appends the padded standard encoding of `bytes` to `out`. Padding appears only when
// bytes.size() is not a multiple of 3, so pieces of such sizes can be appended one after another
// as one encoding.
void AppendBase64(std::string_view bytes, std::string& out);

// Padded URL-safe encoding of `bytes` (any bytes, not only valid UTF-8).
std::string Base64UrlEncode(std::string_view bytes);

// The bytes of a URL-safe encoding, padded or not; none for a character outside the alphabet.
std::optional<std::string> Base64UrlDecode(std::string_view text);

// Value 0..63 of each character of the standard alphabet; -1 for every other byte, '=' included.
inline constexpr std::array<std::int8_t, 256> kBase64Values = [] {
  std::array<std::int8_t, 256> values{};
  values.fill(-1);
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return values;
}();

}  // namespace app::base
