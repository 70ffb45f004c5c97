/*
 * Both encoders run through Append, which takes the alphabet as a parameter and writes into the
 * grown output string. The decoder accepts the URL-safe alphabet and shifts each character's six
 * bits through a small accumulator, emitting a byte whenever eight are ready.
 */
#include "app/base/base64.h"

#include <algorithm>
#include <iterator>

namespace app::base {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

void Append(std::string_view bytes, const char (&alphabet)[65], std::string& out) {
  const std::size_t start = out.size();
  // `bytes` must not view `out` itself, since this resize may move the buffer before the source is
  // read.
  out.resize(start + Base64EncodedSize(bytes.size()));
  char* dst = out.data() + start;
  const auto* src = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t left = bytes.size();
  for (; left >= 3; left -= 3, src += 3, dst += 4) {
    const std::uint32_t v = (std::uint32_t{src[0]} << 16) | (std::uint32_t{src[1]} << 8) | src[2];
    dst[0] = alphabet[(v >> 18) & 0x3F];
    dst[1] = alphabet[(v >> 12) & 0x3F];
    dst[2] = alphabet[(v >> 6) & 0x3F];
    dst[3] = alphabet[v & 0x3F];
  }
  if (left == 0) return;
  // One or two bytes remain, and absent ones count as zero bits: "M" (77) gives indexes 19 and 16,
  // hence "TQ==".
  const std::uint32_t v =
      (std::uint32_t{src[0]} << 16) | (left == 2 ? std::uint32_t{src[1]} << 8 : 0);
  dst[0] = alphabet[(v >> 18) & 0x3F];
  dst[1] = alphabet[(v >> 12) & 0x3F];
  dst[2] = left == 2 ? alphabet[(v >> 6) & 0x3F] : '=';
  dst[3] = '=';
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  Append(bytes, kStandard, out);
  return out;
}

void AppendBase64(std::string_view bytes, std::string& out) { Append(bytes, kStandard, out); }

std::string Base64UrlEncode(std::string_view bytes) {
  std::string out;
  Append(bytes, kUrlSafe, out);
  return out;
}

std::optional<std::string> Base64UrlDecode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned bits = 0;
  int count = 0;
  for (const char c : text) {
    const char* at = std::find(std::begin(kUrlSafe), std::end(kUrlSafe) - 1, c);
    // The array's closing NUL is kept out of the search, or a zero byte in the text would pass as
    // value 64.
    if (at == std::end(kUrlSafe) - 1) return std::nullopt;
    bits = (bits << 6 | static_cast<unsigned>(at - kUrlSafe)) & 0xFFFFFF;
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  // Leftover bits are dropped: "TWE" gives "Ma" with two over, and a lone character gives an empty
  // string.
  return out;
}

}  // namespace app::base
