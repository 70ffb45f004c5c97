/*
 * Builds the quoted text in one pass from left to right. Bytes of 0x80 and above are taken a whole
 * UTF-8 sequence at a time, lower ones singly through the switch.
 */
#include "app/base/quote.h"

#include "app/base/utf8.h"

namespace app::base {
namespace {

// `prefix` and the byte in two lower-case hex digits: "\\x7f", "\\u0085".
std::string Escaped(std::string_view prefix, unsigned char byte) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(prefix);
  text += kHex[byte >> 4];
  text += kHex[byte & 0x0F];
  return text;
}

}  // namespace

std::string GoQuote(std::string_view text) {
  const std::string_view s = text;
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t length = Utf8SequenceLength(s, i);
      if (length == 0) {
        // Consumes this byte alone, so a valid sequence right after it is still recognised.
        out += Escaped("\\x", c);
        ++i;
        continue;
      }
      // A well-formed sequence led by such a byte has at least two bytes, so this index is in
      // range.
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (length == 2 && c == 0xC2 && (next <= 0xA0 || next == 0xAD)) {
        out += Escaped("\\u00", next);  // C1 controls, no-break and soft hyphen
      } else {
        out += s.substr(i, length);
      }
      i += length;
      continue;
    }
    switch (c) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        // Controls without a short escape land here: 0x1B becomes \x1b.
        if (c < 0x20 || c == 0x7F) {
          out += Escaped("\\x", c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

}  // namespace app::base
