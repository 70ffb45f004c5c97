// The one writer of response heads for every answer of a connection (plain, file and gRPC-Web):
// the status line, the answer's own fields, Date, "Connection: close" when the connection ends
// after the answer, and how the body is framed (Content-Length, or chunked transfer with the
// framing of each chunk). Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/web/http/http_types.h"

namespace app::web::http {

// How the body after a head is delimited.
struct BodyFraming {
  enum class Kind { kNoBody, kLength, kChunked };
  Kind kind = Kind::kNoBody;
  std::uint64_t length = 0;  // kLength only

  static BodyFraming NoBody() { return {}; }
  static BodyFraming Length(std::uint64_t bytes) { return {Kind::kLength, bytes}; }
  static BodyFraming Chunked() { return {Kind::kChunked, 0}; }
};

// Builds one head: the status line first, then fields in the order they are added, then the
// writer's own fields. A field the writer owns (Date, Content-Length, Transfer-Encoding,
// Connection) is dropped when added by the answer.
class ResponseHead {
 public:
  explicit ResponseHead(int status);

  void Add(std::string_view name, std::string_view value);

  // Appends Date, "Connection: close" unless `keep_alive`, the framing field and the blank line
  // that ends the head, and returns the head.
  std::string Finish(bool keep_alive, BodyFraming framing) &&;

 private:
  std::string text_;
};

// The head of a plain answer: its status and fields, with Content-Length `body_size` (none for a
// 304, whose body is empty).
std::string PlainHead(int status, const std::vector<HeaderField>& fields, bool keep_alive,
                      std::uint64_t body_size);

// One chunk of a chunked body, and the chunk that ends it.
std::string Chunk(std::string_view data);
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

// The interim answer to "Expect: 100-continue".
inline constexpr std::string_view kContinueHead = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace app::web::http
