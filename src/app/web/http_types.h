// Plain request and response values exchanged between the HTTP session and the handlers, so that
// nothing above the network layer sees Beast. Values only; no sharing between threads.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace app::web {

struct HeaderField {
  std::string name;
  std::string value;
};

// Case-insensitive header lookup over a list of fields.
std::string_view FindHeader(const std::vector<HeaderField>& headers, std::string_view name);

struct Request {
  std::string method;
  std::string target;  // as received: path plus optional "?query"
  std::string path;    // percent-decoded path, without the query
  std::string query;   // raw query without "?", empty when absent
  bool has_query = false;
  std::vector<HeaderField> headers;
  std::string body;
  std::string peer_address;  // host part of the connection's peer

  std::string_view Header(std::string_view name) const { return FindHeader(headers, name); }
};

struct Response {
  int status = 200;
  std::vector<HeaderField> headers;
  std::string body;

  void SetHeader(std::string name, std::string value);
  std::string_view Header(std::string_view name) const { return FindHeader(headers, name); }
};

// Splits a request target into its path (percent-decoded) and raw query.
void SplitTarget(std::string_view target, Request& request);

}  // namespace app::web
