/*
 * Looks up and sets header fields, splits targets and header lists, and presents literal framing
 * plus ranges of an open file as one stream of bytes. A FileBody holds no read position: the
 * caller's Cursor carries it from one Read to the next, so one body can serve several readers.
 * Read takes each piece's literal before its file range and moves on when both are used up.
 */
#include "app/web/http/http_types.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "app/base/text.h"

namespace app::web::http {

using base::EqualsIgnoreCase;

// The first field of that name wins, and an absent header looks the same as an empty one. The view
// points into `headers`, so it is good only while that list is unchanged.
std::string_view FindHeader(const std::vector<HeaderField>& headers, std::string_view name) {
  for (const auto& field : headers) {
    if (EqualsIgnoreCase(field.name, name)) return field.value;
  }
  return {};
}

// Replaces the first field of that name in place, keeping its position and the spelling of its
// name.
void Response::SetHeader(std::string name, std::string value) {
  for (auto& field : headers) {
    if (EqualsIgnoreCase(field.name, name)) {
      field.value = std::move(value);
      return;
    }
  }
  headers.push_back({std::move(name), std::move(value)});
}

FileBody::FileBody(std::unique_ptr<base::fs::UniqueFd> fd, std::string path,
                   std::vector<Piece> pieces)
    : fd_(std::move(fd)), path_(std::move(path)), pieces_(std::move(pieces)) {
  for (const Piece& piece : pieces_) size_ += piece.literal.size() + piece.length;
}

void FileBody::Prefetch(std::uint64_t offset, std::uint64_t length) const {
  // A hint only: on failure the sender reads the bytes itself.
  ::readahead(fd_->get(), static_cast<off64_t>(offset), static_cast<std::size_t>(length));
}

std::expected<std::size_t, Error> FileBody::Read(Cursor& cursor, std::span<char> out) const {
  std::size_t filled = 0;
  while (filled < out.size() && cursor.piece < pieces_.size()) {
    const Piece& piece = pieces_[cursor.piece];
    std::uint64_t room = out.size() - filled;
    if (cursor.done < piece.literal.size()) {
      std::size_t count = static_cast<std::size_t>(
          std::min<std::uint64_t>(room, piece.literal.size() - cursor.done));
      std::memcpy(out.data() + filled, piece.literal.data() + cursor.done, count);
      filled += count;
      cursor.done += count;
      continue;
    }
    // `done` counts through the literal first: with a 10-byte literal, a 100-byte range and done =
    // 35, the read starts 25 bytes into the range and wants at most 75.
    std::uint64_t in_range = cursor.done - piece.literal.size();
    // Pieces with an empty literal and a zero length end here at once too.
    if (in_range == piece.length) {
      ++cursor.piece;
      cursor.done = 0;
      continue;
    }
    std::size_t want = static_cast<std::size_t>(std::min(room, piece.length - in_range));
    ssize_t got =
        ::pread(fd_->get(), out.data() + filled, want, static_cast<off_t>(piece.offset + in_range));
    if (got < 0 && errno == EINTR) continue;
    // Bytes already copied go out first; the next call meets the failure again and reports it.
    if (got <= 0 && filled > 0) break;
    if (got < 0) return std::unexpected(base::fs::ErrnoError("read", path_, errno));
    if (got == 0) return std::unexpected(Error::New("read " + path_ + ": file shrank"));
    filled += static_cast<std::size_t>(got);
    cursor.done += static_cast<std::uint64_t>(got);
  }
  return filled;
}

std::vector<std::string_view> SplitHeaderList(std::string_view value) {
  std::vector<std::string_view> items;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = value.find(',', start);
    // Without a further comma the count is huge and substr cuts it at the end. "a,,b" gives "a",
    // "" and "b"; an empty value gives one empty item.
    items.push_back(base::Trim(value.substr(start, comma - start)));
    if (comma == std::string_view::npos) return items;
    start = comma + 1;
  }
}

void SplitTarget(std::string_view target, Request& request) {
  auto question = target.find('?');
  std::string_view raw_path = target.substr(0, question);
  // "/a?" has a query that is empty, which `query` alone could not tell from "/a".
  request.has_query = question != std::string_view::npos;
  request.query = request.has_query ? std::string(target.substr(question + 1)) : std::string();
  // A malformed escape leaves the path as it is.
  request.path = base::PercentDecode(raw_path);
}

}  // namespace app::web::http
