// The embedded asset table: files compiled into the program (today only the "no thumbnail"
// placeholder), looked up by a cleaned absolute name. The table is constant; every function is
// safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "app/base/error.h"

namespace app::web {

// The error for a name the table does not hold: "file does not exist" (one value, recognised by
// identity).
const Error& ErrAssetNotExist();

// The bytes of the asset `name` (cleaned lexically before the lookup), a view of the program's own
// image that lives as long as the process.
std::expected<std::span<const std::uint8_t>, Error> FSByte(const std::string& name);

// FSByte for assets that must exist: a failure throws std::runtime_error, which a route handler
// lets through so that the router's crash recovery answers 500.
std::span<const std::uint8_t> FSMustByte(const std::string& name);

}  // namespace app::web
