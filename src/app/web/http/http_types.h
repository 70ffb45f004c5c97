// Plain request and response values exchanged between the HTTP session and the handlers, so that
// nothing above the network layer sees Beast. Values only; no sharing between threads, except a
// FileBody, which is immutable once built and read with positioned reads (safe from any thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/base/error.h"
#include "app/base/fs.h"

namespace app::web::http {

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

// A response body that is read from an open file while it is written, so that memory per request
// does not depend on the file's size: pieces sent in order, each some literal bytes (multipart
// framing) followed by a byte range of the file.
class FileBody {
 public:
  struct Piece {
    std::string literal;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };
  // Where the next Read continues.
  struct Cursor {
    std::size_t piece = 0;
    std::uint64_t done = 0;  // bytes of the current piece (literal, then range) already read
  };

  // `path` names the file in read errors.
  FileBody(std::unique_ptr<base::fs::UniqueFd> fd, std::string path, std::vector<Piece> pieces);

  // Total bytes of the body: the Content-Length.
  std::uint64_t Size() const { return size_; }
  const std::vector<Piece>& Pieces() const { return pieces_; }

  // The open file and its name, for a sender that moves the ranges without copying them.
  int Fd() const { return fd_->get(); }
  const std::string& Path() const { return path_; }

  // Reads the bytes of [offset, offset + length) into the page cache and returns when they are
  // there, so that sending them later does not wait for the disk. May block: call it off the io
  // threads.
  void Prefetch(std::uint64_t offset, std::uint64_t length) const;

  // Copies the next bytes at `cursor` into `out` and advances the cursor; 0 means the end. A read
  // error, or a file that ends before its range does, is an error (the body can't be completed),
  // reported once the bytes before it have been returned.
  std::expected<std::size_t, Error> Read(Cursor& cursor, std::span<char> out) const;

 private:
  std::unique_ptr<base::fs::UniqueFd> fd_;
  std::string path_;
  std::vector<Piece> pieces_;
  std::uint64_t size_ = 0;
};

struct Response {
  int status = 200;
  std::vector<HeaderField> headers;
  std::string body;
  // When set, the body is streamed from this file and `body` is not used.
  std::shared_ptr<const FileBody> file{};

  void SetHeader(std::string name, std::string value);
  std::string_view Header(std::string_view name) const { return FindHeader(headers, name); }
};

// The items of a comma-separated header value, each trimmed of spaces (empty items included).
std::vector<std::string_view> SplitHeaderList(std::string_view value);

// Splits a request target into its path (percent-decoded) and raw query.
void SplitTarget(std::string_view target, Request& request);

}  // namespace app::web::http
