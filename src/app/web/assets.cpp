#include "app/web/assets.h"

#include <fmt/format.h>

#include <stdexcept>
#include <utility>

#include "app/base/fs.h"
#include "app/base/path.h"

namespace app::web {
namespace {

#include "app/web/assets/no_thumbnail_png.inc"

AssetTable MakeTable() {
  AssetTable table;
  assetFile& placeholder = table["/no-thumbnail.png"];
  placeholder.compressed = std::span<const std::uint8_t>(kNoThumbnailPng);
  placeholder.size = static_cast<std::int64_t>(sizeof kNoThumbnailPng);
  placeholder.local = "app/web/assets/no-thumbnail.png";
  return table;
}

// Fills the entry's decoded fields; runs once per entry.
void Decode(assetFile& entry, const std::string& name) {
  entry.name = base::path::Base(name);
  if (entry.size == 0) return;
  if (static_cast<std::int64_t>(entry.compressed.size()) != entry.size) {
    entry.decode_error = Error::New(fmt::format("asset {}: {} embedded bytes, want {}", name,
                                                      entry.compressed.size(), entry.size));
    return;
  }
  entry.data.assign(entry.compressed.begin(), entry.compressed.end());
}

}  // namespace

AssetTable assetData = MakeTable();

const Error& ErrAssetNotExist() {
  static const Error error = Error::New("file does not exist");
  return error;
}

std::expected<std::vector<std::uint8_t>, Error> FSByte(bool useLocal,
                                                             const std::string& name) {
  auto found = assetData.find(base::path::Clean(name));
  if (found == assetData.end()) return std::unexpected(ErrAssetNotExist());
  assetFile& entry = found->second;
  if (useLocal) return base::fs::ReadFile(entry.local);
  bool ran = false;
  std::call_once(entry.once, [&] {
    ran = true;
    Decode(entry, name);
  });
  // Only the caller that ran the decoding learns of its failure.
  if (ran && entry.decode_error) return std::unexpected(entry.decode_error);
  return entry.data;
}

std::vector<std::uint8_t> FSMustByte(bool useLocal, const std::string& name) {
  auto bytes = FSByte(useLocal, name);
  if (!bytes) throw std::runtime_error(std::string(bytes.error().Text()));
  return std::move(*bytes);
}

}  // namespace app::web
