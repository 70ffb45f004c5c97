/*
 * Picks a content type in two independent ways: a table lookup on the name's extension, which can
 * come back empty, or a chain of tests on the leading bytes, which gives some type for whatever
 * input it gets. The chain stops at the first match, so its order is part of the result: markup,
 * then fixed signatures, then containers whose kind sits at an offset, and the text-or-binary
 * guess last. The helpers check the length before they look at bytes, so short or empty input
 * simply fails to match.
 */
#include "app/web/http/content_type.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "app/base/path.h"
#include "app/base/text.h"

namespace app::web::http {
namespace {

using base::EqualsIgnoreCase;


bool StartsWith(std::span<const char> data, std::string_view prefix) {
  return data.size() >= prefix.size() && std::string_view(data.data(), prefix.size()) == prefix;
}

bool At(std::span<const char> data, std::size_t pos, std::string_view text) {
  return data.size() >= pos + text.size() &&
         std::string_view(data.data() + pos, text.size()) == text;
}

// Vertical tab (0x0B) is not in this set; HasBinaryBytes counts it as binary.
bool IsSpaceByte(char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

bool LooksLikeHtml(std::span<const char> data) {
  static constexpr std::array<std::string_view, 17> kTags = {"<!DOCTYPE HTML",
                                                             "<HTML",
                                                             "<HEAD",
                                                             "<SCRIPT",
                                                             "<IFRAME",
                                                             "<H1",
                                                             "<DIV",
                                                             "<FONT",
                                                             "<TABLE",
                                                             "<A",
                                                             "<STYLE",
                                                             "<TITLE",
                                                             "<B",
                                                             "<BODY",
                                                             "<BR",
                                                             "<P",
                                                             "<!--"};
  for (std::string_view tag : kTags) {
    // A tag needs one more byte after it to be judged, so data that ends right after "<HTML" does
    // not count.
    if (data.size() <= tag.size()) continue;
    if (!EqualsIgnoreCase(std::string_view(data.data(), tag.size()), tag)) continue;
    // The byte after the tag keeps short tags from matching longer words: "<ARTICLE>" starts with
    // "<A" but goes on with 'R'. "<BODY>" fails the "<B" entry the same way and is then caught by
    // its own.
    char next = data[tag.size()];
    if (next == ' ' || next == '>') return true;
  }
  return false;
}

// Reads the first box: a big-endian size, "ftyp", then four-byte brands. With the size bytes 00 00
// 00 18 the box is 24 bytes long and the brands at 8, 16 and 20 are compared; "mp41" and "mp42"
// both match on their first three bytes.
bool IsMp4(std::span<const char> data) {
  if (data.size() < 12) return false;
  auto byte = [&](std::size_t i) {
    // Going through unsigned char keeps a byte above 0x7F from being sign-extended over the other
    // bytes of the size.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i]));
  };
  std::uint32_t box_size = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  // The whole box has to lie within the sniffed bytes, which also bounds the loop below. A size of
  // 0 passes here, but then the loop has no brand to look at.
  if (data.size() < box_size || box_size % 4 != 0 || !At(data, 4, "ftyp")) return false;
  for (std::size_t at = 8; at + 3 <= box_size; at += 4) {
    if (at == 12) continue;  // the minor version, not a brand
    if (At(data, at, "mp4")) return true;
  }
  return false;
}

// Tab, line feed, form feed, carriage return and escape (0x1B) pass as text, and so do bytes from
// 0x80 up, so UTF-8 without a byte order mark is still text.
bool HasBinaryBytes(std::span<const char> data) {
  return std::ranges::any_of(data, [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
  });
}

}  // namespace

std::string TypeByExtension(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 23> kTypes = {{
      {".avif", "image/avif"},
      {".bmp", "image/bmp"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mp4", "video/mp4"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".tif", "image/tiff"},
      {".tiff", "image/tiff"},
      {".txt", kTextPlain},
      {".wasm", "application/wasm"},
      {".webm", "video/webm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
  }};
  // The keys in the table carry their dot, so the extension is compared with its dot too: ".JPG"
  // finds ".jpg" and gives image/jpeg.
  std::string ext = base::path::Ext(name);
  for (const auto& [known, type] : kTypes) {
    if (EqualsIgnoreCase(ext, known)) return std::string(type);
  }
  return {};
}

std::string DetectContentType(std::span<const char> head) {
  std::span<const char> data = head.first(std::min(head.size(), kSniffBytes));
  std::size_t first_non_space = 0;
  while (first_non_space < data.size() && IsSpaceByte(data[first_non_space])) ++first_non_space;
  // Leading white space is skipped for HTML and XML only. The other signatures must start at byte
  // 0, so a space before "%PDF-" makes them fail.
  std::span<const char> text = data.subspan(first_non_space);
  if (LooksLikeHtml(text)) return "text/html; charset=utf-8";
  if (StartsWith(text, "<?xml")) return "text/xml; charset=utf-8";
  if (StartsWith(data, "%PDF-")) return "application/pdf";
  if (StartsWith(data, "%!PS-Adobe-")) return "application/postscript";
  // The byte order marks are tested before the binary check because UTF-16 text usually holds zero
  // bytes, which would make it application/octet-stream.
  if (StartsWith(data, "\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (StartsWith(data, "\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (StartsWith(data, "\xEF\xBB\xBF")) return std::string(kTextPlain);

  using namespace std::string_view_literals;
  struct Signature {
    std::string_view prefix;
    std::string_view type;
  };
  // Signatures with a zero byte need the sv suffix. Without it the length would stop at the first
  // zero, and an entry that begins with one would become an empty prefix that matches any data.
  static constexpr std::array<Signature, 18> kSignatures = {{
      {"\x00\x00\x01\x00"sv, "image/x-icon"},
      {"\x00\x00\x02\x00"sv, "image/x-icon"},
      {"BM", "image/bmp"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\x89PNG\r\n\x1A\n", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"ID3", "audio/mpeg"},
      {"OggS\x00"sv, "application/ogg"},
      {"MThd\x00\x00\x00\x06"sv, "audio/midi"},
      {"\x1A\x45\xDF\xA3", "video/webm"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
      {"\x00\x61\x73\x6D"sv, "application/wasm"},
  }};
  for (const Signature& signature : kSignatures) {
    if (StartsWith(data, signature.prefix)) return std::string(signature.type);
  }
  // Bytes 4 to 7 hold the chunk's size and are skipped; the kind follows at 8. An unlisted kind
  // falls through to the tests below.
  if (StartsWith(data, "RIFF")) {
    if (At(data, 8, "WEBPVP")) return "image/webp";
    if (At(data, 8, "AVI ")) return "video/avi";
    if (At(data, 8, "WAVE")) return "audio/wave";
  }
  if (StartsWith(data, "FORM") && At(data, 8, "AIFF")) return "audio/aiff";
  if (IsMp4(data)) return "video/mp4";
  // Must stay after the signatures, since some of them, such as "GIF89a", are plain ASCII. Empty
  // data has no binary byte and so ends here as text.
  if (!HasBinaryBytes(data)) return std::string(kTextPlain);
  return "application/octet-stream";
}

}  // namespace app::web::http
