/*
 * Sends one file answer as a chain of asynchronous steps that meet in SendPieces. Start writes the
 * head from memory; after that SendPieces looks at the cursor, starts the next step (a memory
 * write, a read-ahead or a sendfile run) and returns when it has to wait, and the completion calls
 * it again. The cursor and the read-ahead mark are the whole state between steps and are touched
 * on the strand only. Each pending handler holds a shared_ptr to the sender, which keeps it and
 * the connection alive. Success and failure both leave through End, which acts once.
 */
#include "app/web/http/file_sender.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "app/base/console.h"
#include "app/web/http/limits.h"
#include "app/web/http/response_head.h"

namespace app::web::http {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

// While `hold`, the kernel sends only full segments: the head leaves with the first bytes of the
// body and a window that opens by a little does not send a small segment. Letting go sends what
// is left. A client then takes the body in a few large segments instead of many small ones (on
// loopback a segment is 64 KiB).
void HoldPartialSegments(tcp::socket& socket, bool hold) {
#ifdef TCP_CORK
  // The result is ignored because the option changes how bytes are grouped into segments, not
  // which bytes are sent.
  const int value = hold ? 1 : 0;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
#else
  (void)socket;
  (void)hold;
#endif
}

}  // namespace

// Looks at the first piece only. The result counts from the start of that piece's range, as
// read_ahead_ does, and is 0 when there are no pieces or the first one is all literal bytes.
std::uint64_t FileSender::ReadAheadFirstWindow(const FileBody& body) {
  if (body.Pieces().empty()) return 0;
  const FileBody::Piece& first = body.Pieces().front();
  const std::uint64_t window = std::min<std::uint64_t>(first.length, kSendWindowBytes);
  if (window > 0) body.Prefetch(first.offset, window);
  return window;
}

// The initializers depend on the order of the members in the class: response_ is filled first,
// then its file is moved out to body_, while the status and headers stay for Start.
FileSender::FileSender(std::shared_ptr<Connection> connection, Response response,
                       std::uint64_t read_ahead)
    : connection_(std::move(connection)),
      response_(std::move(response)),
      body_(std::move(response_.file)),
      read_ahead_(read_ahead),
      write_timer_(connection_->Stream().get_executor()) {}

void FileSender::Start() {
  HoldPartialSegments(connection_->Stream().socket(), true);
  // The body's full size goes into the head before any of it is sent, so a body that comes up
  // short can only be reported by giving up.
  WriteFromMemory(
      PlainHead(response_.status, response_.headers, connection_->KeepAlive(), body_->Size()));
}

void FileSender::WriteFromMemory(std::string bytes) {
  // The bytes live in a member because the write refers to them until it completes; a second write
  // must not start before that.
  memory_ = std::move(bytes);
  connection_->Stream().expires_after(connection_->Parts().limits.write_stall_timeout);
  net::async_write(connection_->Stream(), net::buffer(memory_),
                   [self = shared_from_this()](error_code ec, std::size_t) {
                     if (ec) return self->End(false);
                     self->SendPieces();
                   });
}

void FileSender::SendPieces() {
  // The connection may have been closed while a step was pending, for instance during a read-ahead
  // on the file pool.
  if (connection_->Closed()) return End(false);
  const auto& pieces = body_->Pieces();
  while (cursor_.piece < pieces.size()) {
    const FileBody::Piece& piece = pieces[cursor_.piece];
    // The cursor's done counts the literal bytes and the range together. With 100 literal bytes
    // and a range of 5000, done = 100 means the range is about to start and done = 5100 means the
    // piece is finished.
    if (cursor_.done < piece.literal.size()) {
      std::string rest = piece.literal.substr(cursor_.done);
      cursor_.done = piece.literal.size();
      return WriteFromMemory(std::move(rest));
    }
    const std::uint64_t in_range = cursor_.done - piece.literal.size();
    if (in_range == piece.length) {
      ++cursor_.piece;
      cursor_.done = 0;
      // The mark is relative to one range; carried over, it would claim that the start of the next
      // range is already cached.
      read_ahead_ = 0;
      continue;
    }
    if (in_range >= read_ahead_) return ReadAheadNextWindow(piece, in_range);
    if (!SendRange(piece, in_range)) return;  // waiting for the socket, or ended
  }
  End(true);
}

void FileSender::ReadAheadNextWindow(const FileBody::Piece& piece, std::uint64_t in_range) {
  const std::uint64_t window = std::min<std::uint64_t>(piece.length - in_range, kSendWindowBytes);
  const std::uint64_t until = in_range + window;
  // Moves the mark on the strand, not on the pool thread. The pool's job holds a copy of it, so it
  // can still be called here when the post is refused.
  auto resume = [self = shared_from_this(), until] {
    self->read_ahead_ = until;
    self->SendPieces();
  };
  bool posted = connection_->Parts().files.Post(
      [self = shared_from_this(), offset = piece.offset + in_range, window, resume] {
        self->body_->Prefetch(offset, window);
        net::post(self->connection_->Stream().get_executor(), resume);
      });
  // Too busy to read ahead: send anyway, the kernel reads what is missing.
  if (!posted) resume();
}

bool FileSender::SendRange(const FileBody::Piece& piece, std::uint64_t in_range) {
  auto& socket = connection_->Stream().socket();
  error_code ec;
  // sendfile works on the raw descriptor, which must be non-blocking so that a full socket gives
  // EAGAIN instead of stopping the io thread.
  socket.native_non_blocking(true, ec);
  const int socket_fd = socket.native_handle();
  while (in_range < read_ahead_) {
    // Passing an offset leaves the descriptor's own file position alone. It is computed afresh on
    // each round from what has been sent.
    off_t offset = static_cast<off_t>(piece.offset + in_range);
    const std::size_t count = static_cast<std::size_t>(read_ahead_ - in_range);
    ssize_t sent = ::sendfile(socket_fd, body_->Fd(), &offset, count);
    if (sent > 0) {
      in_range += static_cast<std::uint64_t>(sent);
      // Kept in step with in_range, so that SendPieces finds the same place again after a wait.
      cursor_.done += static_cast<std::uint64_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      WaitWritable();
      return false;
    }
    if (sent == 0) {
      // The head promised more bytes than the file now has: end so the client notices.
      base::PrintStderr(fmt::format("http: read {}: file shrank\n", body_->Path()));
    } else if (errno != EPIPE && errno != ECONNRESET) {
      base::PrintStderr(
          fmt::format("http: sendfile {}: {}\n", body_->Path(), std::strerror(errno)));
    }
    End(false);
    return false;
  }
  return true;
}

// Starts two waits, and the first to finish decides. This wait goes to the socket directly, past
// the stream's own deadline, so write_timer_ bounds it. A cancelled timer completes with an error,
// which its handler ignores.
void FileSender::WaitWritable() {
  write_timer_.expires_after(connection_->Parts().limits.write_stall_timeout);
  write_timer_.async_wait([self = shared_from_this()](error_code ec) {
    if (!ec) self->End(false);
  });
  connection_->Stream().socket().async_wait(tcp::socket::wait_write,
                                            [self = shared_from_this()](error_code ec) {
                                              self->write_timer_.cancel();
                                              if (ec || self->ended_) return self->End(false);
                                              self->SendPieces();
                                            });
}

void FileSender::End(bool complete) {
  if (ended_) return;
  ended_ = true;
  write_timer_.cancel();
  // Releases the held last segment before the connection gets the socket back. A closed connection
  // has no socket left to set the option on.
  if (!connection_->Closed()) HoldPartialSegments(connection_->Stream().socket(), false);
  connection_->AnswerDone(complete);
}

}  // namespace app::web::http
