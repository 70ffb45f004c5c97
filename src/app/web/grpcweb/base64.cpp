/*
 * Encodes bytes as padded base64, either into a new string or onto the end of an existing one.
 * Whole groups of three bytes go first, then a tail of one or two bytes is padded with '='.
 */
#include "app/web/grpcweb/base64.h"

namespace app::web::grpcweb {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  AppendBase64(bytes, out);
  return out;
}

void AppendBase64(std::string_view bytes, std::string& out) {
  // The resize may move the buffer, so dst is taken after it, and bytes must not be a view of out
  // itself.
  const std::size_t start = out.size();
  out.resize(start + Base64EncodedSize(bytes.size()));
  char* dst = out.data() + start;
  const auto* src = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t left = bytes.size();
  for (; left >= 3; left -= 3, src += 3, dst += 4) {
    const std::uint32_t v = (std::uint32_t{src[0]} << 16) | (std::uint32_t{src[1]} << 8) | src[2];
    dst[0] = kAlphabet[(v >> 18) & 0x3F];
    dst[1] = kAlphabet[(v >> 12) & 0x3F];
    dst[2] = kAlphabet[(v >> 6) & 0x3F];
    dst[3] = kAlphabet[v & 0x3F];
  }
  if (left == 0) return;
  // Missing bytes count as zero bits: the single byte "M" (0x4D) gives v = 0x4D0000, indexes 19
  // and 16, and so "TQ==".
  const std::uint32_t v =
      (std::uint32_t{src[0]} << 16) | (left == 2 ? std::uint32_t{src[1]} << 8 : 0);
  dst[0] = kAlphabet[(v >> 18) & 0x3F];
  dst[1] = kAlphabet[(v >> 12) & 0x3F];
  dst[2] = left == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
  dst[3] = '=';
}

}  // namespace app::web::grpcweb
