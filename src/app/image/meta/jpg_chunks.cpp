#include "app/image/meta/jpg_chunks.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include "app/image/meta/tiff.h"

namespace app::image::meta {

using base::BytesReader;
using base::ErrEOF;
using base::SeekableReader;
using base::Whence;

const Error ErrInvalidChunkStart = Error::New("invalid chunk start");
const Error ErrIfd1BeforeIfd0End = Error::New("tiff: IFD1 does not follow IFD0");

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

  std::expected<std::size_t, Error> Read(std::span<std::uint8_t> buf) override {
    return view_.Read(buf);
  }
  std::expected<std::int64_t, Error> Seek(std::int64_t offset, Whence whence) override {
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
    const auto back = r.Seek(-static_cast<std::int64_t>(n), Whence::kCurrent);
    if (!back) return back.error();
  }
  return ErrInvalidChunkStart;
}

// The EXIF header ("Exif", 0, 0) in front of the TIFF data of an EXIF payload.
constexpr std::size_t kExifHeaderSize = 6;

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

std::expected<JPGChunk, Error> ParserJPGChunkFromReader(SeekableReader& r,
                                                        const NoticeSink& notices) {
  std::vector<std::uint8_t> mark(2);
  auto got = r.Read(mark);
  if (!got) return std::unexpected(got.error());
  // A single byte before the end of the input cannot begin a segment either.
  if (*got < 2 || mark[0] != 0xFF || mark[1] == 0x00 || mark[1] == 0xFF) {
    return std::unexpected(NoSegmentHere(r, *got));
  }
  if (mark[1] == kTypeSOI || mark[1] == kTypeEOI) return JPGChunk(std::move(mark), {}, {});

  std::vector<std::uint8_t> length(2);
  got = r.Read(length);
  if (!got) return std::unexpected(got.error());
  // The input ends inside the length field: the same end-of-input error that a stream ending
  // right after the marker gives. The marker and the one length byte stay consumed.
  if (*got < 2) return std::unexpected(ErrEOF);
  const unsigned field = static_cast<unsigned>(length[0]) << 8 | length[1];
  // A length field of 0 or 1 would make the payload shorter than nothing: no segment begins
  // here. The reader goes back to the marker, so the malformed bytes start the tail and are
  // written back unchanged instead of being lost.
  if (field < 2) return std::unexpected(NoSegmentHere(r, mark.size() + length.size()));

  const std::size_t needed = field - 2;
  std::vector<std::uint8_t> data(needed);
  // An empty payload needs no read: the segment is complete after its length field.
  if (needed > 0) {
    got = r.Read(data);
    if (!got) return std::unexpected(got.error());
    if (*got < needed) {
      if (notices) {
        notices("data short, total " + std::to_string(*got) + ", needed " + std::to_string(needed) +
                "\n");
      }
      return std::unexpected(ErrInvalidChunkStart);
    }
  }
  return JPGChunk(std::move(mark), std::move(length), std::move(data));
}

std::expected<JPGChunks, Error> ParseJPGChunksFromReader(SeekableReader& r,
                                                         const NoticeSink& notices) {
  JPGChunks chunks;
  chunks.r_ = &r;
  // Every segment read consumes at least two bytes, so the loop ends with the input.
  for (;;) {
    auto next = ParserJPGChunkFromReader(r, notices);
    if (!next && next.error() == ErrInvalidChunkStart) break;
    if (!next) return std::unexpected(next.error());
    chunks.Chunks.push_back(std::make_shared<JPGChunk>(*std::move(next)));
  }
  return chunks;
}

std::expected<JPGChunks, Error> ParseJPGChunks(std::vector<std::uint8_t> blob,
                                               const NoticeSink& notices) {
  auto reader = std::make_unique<OwningBytesReader>(std::move(blob));
  auto chunks = ParseJPGChunksFromReader(*reader, notices);
  if (chunks) chunks->owned_ = std::move(reader);
  return chunks;
}

std::vector<std::uint8_t> JPGChunks::Data() const {
  std::size_t total = 0;
  for (const auto& c : Chunks) total += c->Length();
  std::vector<std::uint8_t> out;
  out.reserve(total);
  for (const auto& c : Chunks) c->AppendTo(out);
  return out;
}

std::expected<std::vector<std::uint8_t>, Error> JPGChunks::Bytes() {
  if (!left_) {
    std::vector<std::uint8_t> tail;
    if (r_ != nullptr) {
      if (Error err = r_->ReadRemaining(tail)) return std::unexpected(err);
    }
    left_ = std::move(tail);
    // The tail is never read again; an owned input is no longer needed.
    r_ = nullptr;
    owned_.reset();
  }
  std::size_t total = left_->size();
  for (const auto& c : Chunks) total += c->Length();
  std::vector<std::uint8_t> bytes;
  bytes.reserve(total);
  for (const auto& c : Chunks) c->AppendTo(bytes);
  bytes.insert(bytes.end(), left_->begin(), left_->end());
  return bytes;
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

Error JPGChunks::StripThumbnail(const NoticeSink& notices) {
  const auto notice = [&notices](const std::string& line) {
    if (notices) notices(line);
  };
  for (const auto& chunk : Chunks) {
    if (!chunk->HasApp1Key("Exif")) continue;
    notice("get exif " + std::to_string(chunk->Length()) + "\n");

    std::vector<std::uint8_t>& payload = chunk->data_;
    // An "Exif" payload of 5 or 6 bytes has no TIFF data at all; it is walked as empty TIFF data
    // and fails like any other TIFF data under 8 bytes, leaving the segment as it is.
    std::span<std::uint8_t> tiff_bytes;
    if (payload.size() > kExifHeaderSize) {
      tiff_bytes = std::span<std::uint8_t>(payload).subspan(kExifHeaderSize);
    }
    auto walk = tiff::parseTiff(tiff_bytes);
    if (!walk) return walk.error();
    if (walk->Ifds.size() < 2) return Error();

    tiff::IFD& ifd0 = walk->Ifds[0];
    // The link as read is where IFD1 begins; nextIFD checked it lies inside the TIFF data, so the
    // cut only ever shortens the payload.
    const std::size_t ifd1_at = ifd0.NextIfdOffset;
    // An IFD1 stored before the end of IFD0 would take IFD0 down with it: keep such a segment
    // whole, thumbnail included, rather than damage the main image's metadata.
    const auto ifd0_at = static_cast<std::size_t>(ifd0.raw.data() - tiff_bytes.data());
    if (ifd1_at < ifd0_at + 2 + 12 * static_cast<std::size_t>(ifd0.TagCount) + 4) {
      return ErrIfd1BeforeIfd0End;
    }
    ifd0.SetNextIfdOffset(0);
    payload.resize(kExifHeaderSize + ifd1_at);
    chunk->SetLengthFromData();
    notice("get exif after " + std::to_string(chunk->Length()) + "\n");
  }
  return Error();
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

void JPGChunks::SetFirstApp1(const APP1& app1) {
  const int first = FirstApp1Index();
  std::size_t at = first >= 1 ? static_cast<std::size_t>(first) : 1;
  // Lists from real streams begin with SOI; an empty list simply receives the segment.
  at = std::min(at, Chunks.size());
  Chunks.insert(Chunks.begin() + static_cast<std::ptrdiff_t>(at),
                std::make_shared<JPGChunk>(app1.chunk()));
}

}  // namespace app::image::meta
