/*
 * Decides whether a request is addressed to the loopback by comparing host names as text, with no
 * name lookup. The Host header and the authority inside an absolute target go through the same
 * check, and one that names another host is enough to refuse the request.
 */
#include "app/web/http/local_host.h"

#include "app/base/text.h"

namespace app::web::http {
namespace {

// "host" or "host:port" → "host"; "[v6]" and "[v6]:port" → "[v6]". Empty when the port part is
// not digits.
std::string_view HostPart(std::string_view value) {
  std::string_view port;
  std::string_view host = value;
  if (value.starts_with('[')) {
    std::size_t close = value.find(']');
    if (close == std::string_view::npos) return {};
    // The brackets stay part of the host, so the caller compares with "[::1]".
    host = value.substr(0, close + 1);
    std::string_view rest = value.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return {};
      port = rest.substr(1);
    }
  } else if (std::size_t colon = value.find(':'); colon != std::string_view::npos) {
    host = value.substr(0, colon);
    port = value.substr(colon + 1);
  }
  for (char c : port) {
    if (c < '0' || c > '9') return {};
  }
  return host;
}

}  // namespace

bool IsLocalHostHeader(std::string_view host) {
  if (host.empty()) return true;
  std::string_view name = HostPart(host);
  return name == "127.0.0.1" || base::EqualsIgnoreCase(name, "localhost") || name == "[::1]";
}

bool NamesThisHost(std::string_view target, bool has_host, std::string_view host) {
  if (has_host && !IsLocalHostHeader(host)) return false;
  // An absolute-form target carries its own authority, which takes the place of Host.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() &&
        base::EqualsIgnoreCase(target.substr(0, scheme.size()), scheme)) {
      std::string_view rest = target.substr(scheme.size());
      std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
      // User information before the last '@' is not the host: "localhost@other" is judged as
      // "other".
      if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        authority = authority.substr(at + 1);
      }
      // An empty authority is refused here, although IsLocalHostHeader accepts an empty value.
      return !authority.empty() && IsLocalHostHeader(authority);
    }
  }
  return true;
}

}  // namespace app::web::http
