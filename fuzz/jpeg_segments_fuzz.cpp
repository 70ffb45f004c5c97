// Fuzz target for the JPEG segment list and the EXIF thumbnail cut. The input is the stream.
// Invariants (a violation traps):
// - the segments read are the input's first bytes, as read, and Bytes() of the unedited list is
//   those bytes followed by every byte from where the parse stopped (the input itself unless a
//   segment was cut short); a second Bytes() repeats the first; the only error is end of input,
//   at the end of the input;
// - parsing from an owned copy gives the same list; every APP1 view rebuilds its segment;
// - after StripXMP, StripThumbnail and Bytes (the JPEG encoder wrapper's pass) no XMP segment is
//   left, the output is the edited segments and the same tail, and the edited segments parse
//   back to themselves (every length field matches its payload);
// - SetFirstApp1 inserts exactly one segment, in front of the first APP1 or after the first one.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "app/base/seekable_reader.h"
#include "app/image/meta/jpg_chunks.h"

namespace {

using app::Error;
using app::base::BytesReader;
using app::base::ErrEOF;
using app::image::meta::APP1;
using app::image::meta::JPGChunk;
using app::image::meta::JPGChunks;
using app::image::meta::NoticeSink;
using app::image::meta::ParseJPGChunks;
using app::image::meta::ParseJPGChunksFromReader;

using ByteVec = std::vector<std::uint8_t>;

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

bool IsXmp(const JPGChunk& c) {
  static constexpr char kPrefix[] = "http://ns.adobe.com/";
  return c.Type() == 0xE1 && c.Data().size() >= 20 &&
         std::memcmp(c.Data().data(), kPrefix, 20) == 0;
}

void CheckSegments(const JPGChunks& list) {
  for (const auto& c : list.Chunks) {
    Check(c->Mark().size() == 2 && c->Mark()[0] == 0xFF && c->Type() != 0x00 && c->Type() != 0xFF);
    const ByteVec& field = c->LengthField();
    if (c->Type() == 0xD8 || c->Type() == 0xD9) {
      Check(field.empty() && c->Data().empty());
    } else {
      Check(field.size() == 2);
      Check(static_cast<std::size_t>(field[0] << 8 | field[1]) == c->Data().size() + 2);
    }
    Check(c->Length() == c->Bytes().size());
    Check(c->String().rfind("<FF", 0) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  // Every notice is a whole line.
  const NoticeSink notices = [](std::string_view line) { Check(line.ends_with('\n')); };

  // The unedited list over a view of the input.
  BytesReader reader(input);
  auto parsed = ParseJPGChunksFromReader(reader, notices);
  const std::size_t stop = reader.Position();
  Check(stop <= size);
  auto owned = ParseJPGChunks(ByteVec(input.begin(), input.end()), notices);
  Check(parsed.has_value() == owned.has_value());
  if (!parsed) {
    Check(parsed.error() == ErrEOF && owned.error() == ErrEOF && stop == size);
    return 0;
  }
  CheckSegments(*parsed);
  const ByteVec header = parsed->Data();
  Check(header.size() <= stop && stop - header.size() <= 4 + 65533);
  Check(std::equal(header.begin(), header.end(), input.begin()));
  ByteVec expected = header;
  expected.insert(expected.end(), input.begin() + static_cast<std::ptrdiff_t>(stop), input.end());
  const auto written = parsed->Bytes();
  Check(written && *written == expected);
  Check(parsed->Bytes() == written);

  // The same over an owned copy; APP1 views rebuild their segments.
  Check(owned->Data() == header);
  for (const auto& c : owned->Chunks) {
    if (std::optional<APP1> view = c->App1()) Check(view->chunk().Bytes() == c->Bytes());
  }

  // The JPEG encoder wrapper's pass.
  owned->StripXMP();
  for (const auto& c : owned->Chunks) Check(!IsXmp(*c));
  const Error strip_err = owned->StripThumbnail(notices);
  (void)strip_err;  // any walk error leaves the rest as it is; checked through the bytes below
  CheckSegments(*owned);
  const ByteVec edited = owned->Data();
  Check(edited.size() <= header.size());
  const auto out = owned->Bytes();
  ByteVec want = edited;
  want.insert(want.end(), input.begin() + static_cast<std::ptrdiff_t>(stop), input.end());
  Check(out && *out == want);
  // Edited segments that end the input end the parse with the end-of-input error.
  BytesReader again(edited);
  auto reparsed = ParseJPGChunksFromReader(again, notices);
  Check(reparsed ? reparsed->Data() == edited : reparsed.error() == ErrEOF);
  Check(again.Position() == edited.size());

  // Carrying an APP1 segment over, as the resizer does.
  const std::size_t before = parsed->Chunks.size();
  const auto first_app1 = std::find_if(parsed->Chunks.begin(), parsed->Chunks.end(),
                                       [](const auto& c) { return c->App1().has_value(); });
  const std::size_t first = static_cast<std::size_t>(first_app1 - parsed->Chunks.begin());
  std::shared_ptr<JPGChunk> exif = parsed->GetExif();
  APP1 view = exif ? *exif->App1() : APP1{"Exif", {0, 'M', 'M', 0, 42}};
  const ByteVec inserted = view.chunk().Bytes();
  parsed->SetFirstApp1(view);
  Check(parsed->Chunks.size() == before + 1);
  const std::size_t at = std::min<std::size_t>(first >= 1 && first < before ? first : 1, before);
  Check(parsed->Chunks[at]->Bytes() == inserted);
  return 0;
}
