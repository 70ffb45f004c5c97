/*
 * Splits a request target into a decoded path and a raw query, and looks up or replaces header
 * fields by scanning their list with a case-insensitive name comparison.
 */
#include "app/web/http_types.h"

#include <algorithm>
#include <cctype>

namespace app::web {
namespace {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // The unsigned char parameters matter: std::tolower is undefined for negative values other than
  // EOF.
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
    return std::tolower(x) == std::tolower(y);
  });
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes a path; a malformed escape leaves the text as it is.
std::string DecodePath(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size()) {
      int hi = HexValue(raw[i + 1]);
      int lo = HexValue(raw[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // Output is not rescanned, so "%2541" becomes "%41", not "A".
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(raw[i]);
  }
  return out;
}

}  // namespace

std::string_view FindHeader(const std::vector<HeaderField>& headers, std::string_view name) {
  for (const auto& field : headers) {
    // The first match wins, and the view points into the field, so it must not outlive it.
    if (EqualsIgnoreCase(field.name, name)) return field.value;
  }
  return {};
}

void Response::SetHeader(std::string name, std::string value) {
  for (auto& field : headers) {
    if (EqualsIgnoreCase(field.name, name)) {
      field.value = std::move(value);
      return;
    }
  }
  headers.push_back({std::move(name), std::move(value)});
}

void SplitTarget(std::string_view target, Request& request) {
  // Splitting comes before decoding, so "/a%3Fb?x=1" gives path "/a?b" and query "x=1".
  auto question = target.find('?');
  std::string_view raw_path = target.substr(0, question);
  // Tells "/a?" from "/a", as both leave the query empty.
  request.has_query = question != std::string_view::npos;
  request.query = request.has_query ? std::string(target.substr(question + 1)) : std::string();
  request.path = DecodePath(raw_path);
}

}  // namespace app::web
