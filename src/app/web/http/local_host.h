// Whom a request names: the service answers only requests for this machine's loopback names, so
// that a web page whose own host name resolves to 127.0.0.1 (DNS rebinding) cannot drive it.
// Pure functions; safe from any thread.
#pragma once

#include <string_view>

namespace app::web::http {

// True when a Host header value names 127.0.0.1, localhost or [::1], with any port or none (name
// matched without regard to case). An empty value names nothing else and passes too.
bool IsLocalHostHeader(std::string_view host);

// True when the request may be served: its Host header (when present) and the authority of an
// absolute-form target ("http://host:port/path", when used) both name the loopback.
bool NamesThisHost(std::string_view target, bool has_host, std::string_view host);

}  // namespace app::web::http
