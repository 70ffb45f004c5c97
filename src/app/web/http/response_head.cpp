/*
 * Builds the head of an HTTP/1.1 answer in one growing string. The constructor writes the status
 * line, Add appends fields behind it, and Finish adds the framing and moves the string out, so
 * Finish must come last. PlainHead runs this sequence for a body of known size, while Chunk frames
 * a piece of a chunked body.
 */
#include "app/web/http/response_head.h"

#include <fmt/format.h>

#include <array>
#include <boost/beast/http/status.hpp>

#include "app/base/text.h"
#include "app/web/http/http_date.h"

namespace app::web::http {
namespace {

// Case is ignored because HTTP field names are case-insensitive: "content-length" from a handler
// must not end up beside the length Finish writes.
bool IsOwnField(std::string_view name) {
  static constexpr std::array<std::string_view, 4> kOwn = {"Date", "Content-Length",
                                                           "Transfer-Encoding", "Connection"};
  for (std::string_view own : kOwn) {
    if (base::EqualsIgnoreCase(name, own)) return true;
  }
  return false;
}

}  // namespace

ResponseHead::ResponseHead(int status) {
  const auto reason =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  text_.reserve(256);
  fmt::format_to(std::back_inserter(text_), "HTTP/1.1 {} {}\r\n", status,
                 std::string_view(reason.data(), reason.size()));
}

void ResponseHead::Add(std::string_view name, std::string_view value) {
  if (IsOwnField(name)) return;
  text_.append(name).append(": ").append(value).append("\r\n");
}

std::string ResponseHead::Finish(bool keep_alive, BodyFraming framing) && {
  text_.append("Date: ").append(HttpDateNow()).append("\r\n");
  if (!keep_alive) text_.append("Connection: close\r\n");
  switch (framing.kind) {
    case BodyFraming::Kind::kNoBody:
      break;
    case BodyFraming::Kind::kLength:
      fmt::format_to(std::back_inserter(text_), "Content-Length: {}\r\n", framing.length);
      break;
    case BodyFraming::Kind::kChunked:
      text_.append("Transfer-Encoding: chunked\r\n");
      break;
  }
  text_.append("\r\n");
  return std::move(text_);
}

std::string PlainHead(int status, const std::vector<HeaderField>& fields, bool keep_alive,
                      std::uint64_t body_size) {
  ResponseHead head(status);
  for (const HeaderField& field : fields) head.Add(field.name, field.value);
  // A 304 says nothing about the size of the body it stands for.
  return std::move(head).Finish(
      keep_alive, status == 304 ? BodyFraming::NoBody() : BodyFraming::Length(body_size));
}

std::string Chunk(std::string_view data) {
  std::string chunk;
  // The 24 spare bytes cover the framing: at most 16 hex digits for a 64-bit size plus two CRLF
  // pairs, 20 bytes.
  chunk.reserve(data.size() + 24);
  // The size is in hex and counts the data alone: 26 bytes give "1a". Empty data gives
  // "0\r\n\r\n", the same bytes as kLastChunk, and so ends the body.
  fmt::format_to(std::back_inserter(chunk), "{:x}\r\n", data.size());
  chunk.append(data).append("\r\n");
  return chunk;
}

}  // namespace app::web::http
