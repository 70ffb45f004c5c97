/*
 * Answers lookups of files built into the program from one constant table keyed by name. A lookup
 * cleans the name first and reports a miss as an error value; the throwing form is a thin layer
 * over it.
 */
#include "app/web/assets.h"

#include <map>
#include <stdexcept>
#include <string_view>

#include "app/base/path.h"

namespace app::web {
namespace {

#include "app/web/assets/no_thumbnail_png.inc"

// Name ("/no-thumbnail.png") to the embedded bytes, kept as they are in the program image.
const std::map<std::string, std::span<const std::uint8_t>, std::less<>>& Table() {
  // Built on the first call, and only once even if threads race to it, as C++ guarantees for local
  // statics.
  static const std::map<std::string, std::span<const std::uint8_t>, std::less<>> table = {
      {"/no-thumbnail.png", std::span<const std::uint8_t>(kNoThumbnailPng)},
  };
  return table;
}

}  // namespace

const Error& ErrAssetNotExist() {
  static const Error error = Error::New("file does not exist");
  return error;
}

std::expected<std::span<const std::uint8_t>, Error> FSByte(const std::string& name) {
  const auto found = Table().find(base::path::Clean(name));
  if (found == Table().end()) return std::unexpected(ErrAssetNotExist());
  return found->second;
}

std::span<const std::uint8_t> FSMustByte(const std::string& name) {
  auto bytes = FSByte(name);
  if (!bytes) throw std::runtime_error(std::string(bytes.error().Text()));
  return *bytes;
}

}  // namespace app::web
