/*
 * Fills and searches the method table. Add stores each handler under its full path and notes the
 * service name separately, which lets Find tell an unknown method from an unknown service once the
 * exact lookup misses.
 */
#include "app/web/rpc/server.h"

#include <fmt/format.h>

namespace app::web::rpc {

void Server::Add(std::string_view service, std::string_view method, RawHandler handler) {
  services_[std::string(service)] = true;
  // Adding the same service and method again replaces the earlier handler.
  methods_[fmt::format("/{}/{}", service, method)] = std::move(handler);
}

std::expected<const Server::RawHandler*, Status> Server::Find(std::string_view path) const {
  // The pointer refers into the map, so it is valid only while the server and that entry exist.
  if (auto found = methods_.find(path); found != methods_.end()) return &found->second;
  // Same texts a stock gRPC server gives: which part of "/service/method" was unknown.
  std::string_view rest = path.starts_with('/') ? path.substr(1) : path;
  // Splits at the first slash left: "/a/b/c" gives service "a" and method "b/c", while "/a" has
  // none and is malformed.
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) {
    return std::unexpected(
        Status{StatusCode::kUnimplemented, fmt::format("malformed method name: \"{}\"", path)});
  }
  std::string_view service = rest.substr(0, slash);
  std::string_view method = rest.substr(slash + 1);
  if (services_.contains(service)) {
    return std::unexpected(
        Status{StatusCode::kUnimplemented,
               fmt::format("unknown method {} for service {}", method, service)});
  }
  return std::unexpected(
      Status{StatusCode::kUnimplemented, fmt::format("unknown service {}", service)});
}

Status UnparsableRequest() {
  return {StatusCode::kInternal, "grpc: error unmarshalling request: invalid wire format"};
}

}  // namespace app::web::rpc
