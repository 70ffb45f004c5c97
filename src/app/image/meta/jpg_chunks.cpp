#include "app/image/meta/jpg_chunks.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

namespace app::image::meta {

using base::SeekableReader;
using base::BytesReader;
using base::ErrEOF;
using base::ReadResult;
using base::SeekResult;
using base::Whence;

const Error ErrInvalidChunkStart = Error::New("invalid chunk start");

namespace {

constexpr std::uint8_t kTypeSOI = 0xD8;
constexpr std::uint8_t kTypeEOI = 0xD9;
constexpr std::uint8_t kTypeAPP1 = 0xE1;

// The first 20 bytes of the identifier that heads an XMP APP1 payload, "http://ns.adobe.com/xap/
// 1.0/": scheme, host and the slash after it. Extended XMP ("http://ns.adobe.com/xmp/extension/")
// shares them.
constexpr std::string_view kXmpPrefix = "http://ns.adobe.com/";
static_assert(kXmpPrefix.size() == 20);

// An in-memory reader that owns its bytes, for lists parsed from a buffer.
class OwningBytesReader final : public SeekableReader {
 public:
  explicit OwningBytesReader(std::vector<std::uint8_t> bytes)
      : bytes_(std::move(bytes)), view_(bytes_) {}

  ReadResult Read(std::span<std::uint8_t> buf) override { return view_.Read(buf); }
  SeekResult Seek(std::int64_t offset, Whence whence) override {
    return view_.Seek(offset, whence);
  }
  Error ReadRemaining(std::vector<std::uint8_t>& out) override { return view_.ReadRemaining(out); }

 private:
  std::vector<std::uint8_t> bytes_;
  BytesReader view_;
};

// Puts back the `n` bytes just read, so that the reader stands where the segment would have
// begun, and reports that no segment begins there (or the seek's own failure).
Error NoSegmentHere(SeekableReader& r, std::size_t n) {
  if (n > 0) {
    SeekResult back = r.Seek(-static_cast<std::int64_t>(n), Whence::kCurrent);
    if (back.err) return back.err;
  }
  return ErrInvalidChunkStart;
}

// Position of the first zero byte of an APP1 payload, or npos when the segment has no APP1 view.
std::size_t App1KeyEnd(const JPGChunk& chunk) {
  if (chunk.Type() != kTypeAPP1) return std::string_view::npos;
  const std::vector<std::uint8_t>& data = chunk.Data();
  auto zero = std::find(data.begin(), data.end(), std::uint8_t{0});
  if (zero == data.end()) return std::string_view::npos;
  return static_cast<std::size_t>(zero - data.begin());
}

}  // namespace

void JPGChunk::SetData(std::vector<std::uint8_t> data) {
  data_ = std::move(data);
  SetLengthFromData();
}

void JPGChunk::SetLengthFromData() {
  if (data_.empty()) {
    length_.clear();
    return;
  }
  const std::uint32_t field = static_cast<std::uint32_t>(data_.size() + 2) & 0xFFFF;
  length_ = {static_cast<std::uint8_t>(field >> 8), static_cast<std::uint8_t>(field & 0xFF)};
}

void JPGChunk::AppendTo(std::vector<std::uint8_t>& out) const {
  out.insert(out.end(), mark_.begin(), mark_.end());
  out.insert(out.end(), length_.begin(), length_.end());
  out.insert(out.end(), data_.begin(), data_.end());
}

std::vector<std::uint8_t> JPGChunk::Bytes() const {
  std::vector<std::uint8_t> out;
  out.reserve(mark_.size() + length_.size() + data_.size());
  AppendTo(out);
  return out;
}

std::optional<APP1> JPGChunk::App1() const {
  const std::size_t key_end = App1KeyEnd(*this);
  if (key_end == std::string_view::npos) return std::nullopt;
  APP1 view;
  view.Key.assign(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(key_end));
  view.Value.assign(data_.begin() + static_cast<std::ptrdiff_t>(key_end) + 1, data_.end());
  return view;
}

bool JPGChunk::HasApp1Key(std::string_view key) const {
  const std::size_t key_end = App1KeyEnd(*this);
  return key_end == key.size() &&
         (key.empty() || std::memcmp(data_.data(), key.data(), key.size()) == 0);
}

std::string JPGChunk::String() const {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text = "<";
  for (std::uint8_t b : mark_) {
    text += kHex[b >> 4];
    text += kHex[b & 0x0F];
  }
  text += ' ';
  text += std::to_string(Length());
  text += " [";
  const std::size_t shown = std::min<std::size_t>(20, data_.size());
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) text += ' ';
    text += std::to_string(data_[i]);
  }
  text += "]>";
  return text;
}

JPGChunk APP1::chunk() const {
  std::vector<std::uint8_t> data;
  data.reserve(Key.size() + 1 + Value.size());
  data.insert(data.end(), Key.begin(), Key.end());
  data.push_back(0);
  data.insert(data.end(), Value.begin(), Value.end());
  JPGChunk segment({0xFF, kTypeAPP1}, {}, {});
  segment.SetData(std::move(data));
  return segment;
}

ChunkResult ParserJPGChunkFromReader(SeekableReader& r, std::ostream& out) {
  std::vector<std::uint8_t> mark(2);
  ReadResult got = r.Read(mark);
  if (got.err) return {{}, got.err};
  // A single byte before the end of the input cannot begin a segment either.
  if (got.n < 2 || mark[0] != 0xFF || mark[1] == 0x00 || mark[1] == 0xFF) {
    return {{}, NoSegmentHere(r, got.n)};
  }
  if (mark[1] == kTypeSOI || mark[1] == kTypeEOI) return {JPGChunk(std::move(mark), {}, {}), {}};

  std::vector<std::uint8_t> length(2);
  got = r.Read(length);
  if (got.err) return {{}, got.err};
  // The input ends inside the length field: the same end-of-input error that a stream ending
  // right after the marker gives. The marker and the one length byte stay consumed.
  if (got.n < 2) return {{}, ErrEOF};
  const unsigned field = static_cast<unsigned>(length[0]) << 8 | length[1];
  // A length field of 0 or 1 would make the payload shorter than nothing: no segment begins
  // here. The reader goes back to the marker, so the malformed bytes start the tail and are
  // written back unchanged instead of being lost.
  if (field < 2) return {{}, NoSegmentHere(r, mark.size() + length.size())};

  const std::size_t needed = field - 2;
  std::vector<std::uint8_t> data(needed);
  // An empty payload needs no read: the segment is complete after its length field.
  if (needed > 0) {
    got = r.Read(data);
    if (got.err) return {{}, got.err};
    if (got.n < needed) {
      out << "data short, total " + std::to_string(got.n) + ", needed " + std::to_string(needed) +
                 "\n";
      return {{}, ErrInvalidChunkStart};
    }
  }
  return {JPGChunk(std::move(mark), std::move(length), std::move(data)), {}};
}

ParseResult ParseJPGChunksFromReader(SeekableReader& r, std::ostream& out) {
  ParseResult result;
  result.chunks.r_ = &r;
  // Every segment read consumes at least two bytes, so the loop ends with the input.
  for (;;) {
    ChunkResult next = ParserJPGChunkFromReader(r, out);
    if (next.err == ErrInvalidChunkStart) break;
    if (next.err) {
      result.err = next.err;
      break;
    }
    result.chunks.Chunks.push_back(std::make_shared<JPGChunk>(std::move(next.chunk)));
  }
  return result;
}

ParseResult ParseJPGChunks(std::vector<std::uint8_t> blob, std::ostream& out) {
  auto reader = std::make_unique<OwningBytesReader>(std::move(blob));
  ParseResult result = ParseJPGChunksFromReader(*reader, out);
  result.chunks.owned_ = std::move(reader);
  return result;
}

JPGChunks::Found JPGChunks::Next(const std::function<bool(const JPGChunk&)>& pred) const {
  for (std::size_t i = 0; i < Chunks.size(); ++i) {
    if (pred(*Chunks[i])) return {Chunks[i], static_cast<int>(i)};
  }
  return {};
}

std::vector<std::uint8_t> JPGChunks::Data() const {
  std::size_t total = 0;
  for (const auto& c : Chunks) total += c->Length();
  std::vector<std::uint8_t> out;
  out.reserve(total);
  for (const auto& c : Chunks) c->AppendTo(out);
  return out;
}

BytesResult JPGChunks::Bytes() {
  if (!left_) {
    std::vector<std::uint8_t> tail;
    if (r_ != nullptr) {
      if (Error err = r_->ReadRemaining(tail)) return {{}, err};
    }
    left_ = std::move(tail);
    // The tail is never read again; an owned input is no longer needed.
    r_ = nullptr;
    owned_.reset();
  }
  std::size_t total = left_->size();
  for (const auto& c : Chunks) total += c->Length();
  BytesResult result;
  result.bytes.reserve(total);
  for (const auto& c : Chunks) c->AppendTo(result.bytes);
  result.bytes.insert(result.bytes.end(), left_->begin(), left_->end());
  return result;
}

void JPGChunks::StripXMP() {
  std::vector<std::shared_ptr<JPGChunk>> kept;
  kept.reserve(Chunks.size());
  for (auto& c : Chunks) {
    const std::vector<std::uint8_t>& data = c->Data();
    const bool xmp = c->Type() == kTypeAPP1 && data.size() >= kXmpPrefix.size() &&
                     std::memcmp(data.data(), kXmpPrefix.data(), kXmpPrefix.size()) == 0;
    if (!xmp) kept.push_back(c);
  }
  Chunks = std::move(kept);
}

std::shared_ptr<JPGChunk> JPGChunks::GetExif() const {
  for (const auto& c : Chunks) {
    if (c->HasApp1Key("Exif")) return c;
  }
  return nullptr;
}

int JPGChunks::FirstApp1Index() const {
  for (std::size_t i = 0; i < Chunks.size(); ++i) {
    if (App1KeyEnd(*Chunks[i]) != std::string_view::npos) return static_cast<int>(i);
  }
  return -1;
}

JPGChunks::FirstApp1 JPGChunks::GetFirstApp1() const {
  const int index = FirstApp1Index();
  if (index < 0) return {};
  return {Chunks[static_cast<std::size_t>(index)]->App1(), index};
}

void JPGChunks::SetFirstApp1(const APP1& app1) {
  const int first = FirstApp1Index();
  std::size_t at = first >= 1 ? static_cast<std::size_t>(first) : 1;
  // Lists from real streams begin with SOI; an empty list simply receives the segment.
  at = std::min(at, Chunks.size());
  Chunks.insert(Chunks.begin() + static_cast<std::ptrdiff_t>(at),
                std::make_shared<JPGChunk>(app1.chunk()));
}

}  // namespace app::image::meta
