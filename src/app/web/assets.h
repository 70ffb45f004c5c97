// The embedded asset table: files compiled into the program (today only the "no thumbnail"
// placeholder), looked up by a cleaned absolute name. The table is built before main and never
// changes afterwards except for each entry's decode-once fields, which a std::once_flag guards;
// FSByte and FSMustByte are safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "app/base/error.h"

namespace app::web {

// One embedded file. The bytes are kept raw (not compressed) in the program image.
struct assetFile {
  std::span<const std::uint8_t> compressed;  // the embedded bytes
  std::int64_t size = 0;                     // length of the file in bytes
  std::string local;    // path of the file in the source tree, relative to the working directory
  std::once_flag once;  // makes the decoding happen once
  std::vector<std::uint8_t> data;  // the decoded bytes, filled on first use
  std::string name;                // last element of the name, filled on first use
  Error decode_error;        // the first use's failure, if any
};

// Name ("/no-thumbnail.png") to entry.
using AssetTable = std::map<std::string, assetFile, std::less<>>;
extern AssetTable assetData;

// The error for a name the table does not hold: "file does not exist" (one value, recognised by
// identity).
const Error& ErrAssetNotExist();

// The bytes of the asset `name` (cleaned lexically before the lookup). `useLocal`: read the entry's
// `local` file from disk, whole, instead of the embedded bytes (which are decoded on first use).
std::expected<std::vector<std::uint8_t>, Error> FSByte(bool useLocal,
                                                             const std::string& name);

// FSByte for assets that must exist: a failure throws std::runtime_error, which a route handler
// lets through so that the router's crash recovery answers 500.
std::vector<std::uint8_t> FSMustByte(bool useLocal, const std::string& name);

}  // namespace app::web
