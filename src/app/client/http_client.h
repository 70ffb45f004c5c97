// A small blocking HTTP/1.1 client for the service on the loopback address: one request per
// connection, the answer's head, then its body in the pieces that arrive (chunked or not). Every
// connect and read is a bounded wait (wait.h). One HttpConnection per request and thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/base/error.h"
#include "app/client/wait.h"

namespace app::client {

struct HttpRequest {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;  // Host and Content-Length are added
  std::string body;
};

struct HttpHead {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;

  // The first header named `name` (any case); empty when absent.
  std::string_view Header(std::string_view name) const;
};

class HttpConnection {
 public:
  // Connects to 127.0.0.1:port within `connect_limit`; later reads follow `policy`.
  static std::expected<std::unique_ptr<HttpConnection>, Error> Open(
      std::uint16_t port, std::chrono::milliseconds connect_limit, WaitPolicy policy);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // The waits from now on follow `policy`.
  void SetPolicy(WaitPolicy policy);

  // Writes the whole request.
  Error Send(const HttpRequest& request);

  // Reads until the answer's head is complete.
  std::expected<HttpHead, Error> ReadHead();

  // The next piece of the body as it arrives; nothing once the body is complete.
  std::expected<std::optional<std::string>, Error> ReadBody();

 private:
  struct Impl;
  explicit HttpConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// One GET on 127.0.0.1:port, read to the end; each of its waits takes at most `limit`.
std::expected<HttpAnswer, Error> HttpGet(std::uint16_t port, std::string_view target,
                                         std::chrono::milliseconds limit, int stop_fd);

}  // namespace app::client
