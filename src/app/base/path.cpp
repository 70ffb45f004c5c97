/*
 * Rewrites slash-separated paths as text. Clean does the main work by splitting into elements and
 * keeping a stack of those that survive; Join and Dir build a string and hand it to Clean, while
 * Base and Ext cut a piece out of their argument.
 */
#include "app/base/path.h"

#include <vector>

namespace app::base::path {

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == ".") {
      // nothing
    } else if (part == "..") {
      // A ".." cancels the element before it unless that is itself an unresolved "..": "a/../../b"
      // gives "../b". At the root it is dropped: "/../a" gives "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string Join(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (std::string_view element : elements) {
    if (element.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += element;
  }
  // Clean would turn "" into ".".
  return joined.empty() ? "" : Clean(joined);
}

std::string Dir(std::string_view path) {
  auto slash = path.rfind('/');
  // The slash stays in the cut so that "/a" gives "/" and not ".".
  return Clean(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string Ext(std::string_view path) {
  // Stopping at a slash keeps "a.b/c" from yielding ".b/c".
  for (std::size_t i = path.size(); i > 0 && path[i - 1] != '/'; --i) {
    if (path[i - 1] == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

}  // namespace app::base::path
