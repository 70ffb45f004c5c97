// The body of one file answer (a FileBody: pieces of literal bytes and byte ranges of an open
// file): writes the head, then each piece's literal bytes from memory and its range from the file
// to the socket by the kernel (sendfile), a window of kSendWindowBytes at a time, each window read
// into the page cache on the file pool first so that the io thread never waits for the disk.
// Hands the connection back (Connection::AnswerDone) when the body is out, or when it gives up (a
// client that takes nothing for the write stall timeout, a file that shrank, a send that failed).
// Thread-safety: runs on the connection's strand; the read-ahead runs on the file pool.
#pragma once

// clang-format off
#include <utility>  // before Boost: Asio needs std::exchange under C++20 and later
// clang-format on

#include <boost/asio.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "app/web/http/connection.h"
#include "app/web/http/http_types.h"

namespace app::web::http {

class FileSender final : public std::enable_shared_from_this<FileSender> {
 public:
  // Reads the first window of `body` into the page cache and returns how far it read. May block:
  // for the file pool, where the route that opened the file runs.
  static std::uint64_t ReadAheadFirstWindow(const FileBody& body);

  // `response.file` is the body; its first `read_ahead` bytes are already in the page cache.
  FileSender(std::shared_ptr<Connection> connection, Response response, std::uint64_t read_ahead);

  // Writes the head, then the body.
  void Start();

 private:
  void WriteFromMemory(std::string bytes);
  void SendPieces();
  void ReadAheadNextWindow(const FileBody::Piece& piece, std::uint64_t in_range);
  // Sends what is read ahead of the current range; false when it must wait (the socket is full:
  // resumes by itself) or the body ended.
  bool SendRange(const FileBody::Piece& piece, std::uint64_t in_range);
  void WaitWritable();
  void End(bool complete);

  const std::shared_ptr<Connection> connection_;
  Response response_;  // its status and fields, and the body
  const std::shared_ptr<const FileBody> body_;
  FileBody::Cursor cursor_;
  std::string memory_;            // the bytes from memory on the wire
  std::uint64_t read_ahead_ = 0;  // how far the current range is in the page cache
  boost::asio::steady_timer write_timer_;
  bool ended_ = false;
};

}  // namespace app::web::http
