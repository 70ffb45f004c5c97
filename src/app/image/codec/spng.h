// The libspng context handle as an owned value, and libspng's error codes as errors, for the PNG
// decoder and encoder of this folder.
#pragma once

#include <fmt/format.h>
#include <spng.h>

#include <expected>
#include <memory>

#include "app/base/error.h"

namespace app::image::codec {

struct SpngFree {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using SpngContext = std::unique_ptr<spng_ctx, SpngFree>;

// "png: <libspng's text for code>".
inline std::unexpected<Error> SpngError(int code) {
  return std::unexpected(Error::New(fmt::format("png: {}", spng_strerror(code))));
}

}  // namespace app::image::codec
