// An encoder that ended well but left nothing behind: no output file, an empty one, or nothing on
// standard output. That is a failure of the encoder: one fixed error per encoder name, "<name>
// wrote no output", which the pipeline turns into a text naming the user's image (the encoder
// only ever sees working names). Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "app/base/error.h"

namespace app::encoders {

// The fixed error of the encoder called `name` in the encoders folder ("pngquant-mod",
// "advpng", "advdef", "cjpeg-mod", "gifsicle", "cwebp", "gif2webp"); any other name gets a new
// error each time, which NameImage does not know.
Error errorNoOutput(std::string_view name);

// errorNoOutput(name) when there is no file at `path` or it is empty; the error of looking at it
// when that fails otherwise; no error for a file with bytes in it.
Error CheckOutputFile(std::string_view name, const std::string& path);

// "<name> wrote no output for <image>" when `error` is one of the fixed errors above; otherwise
// `error` itself.
Error NameImage(const Error& error, std::string_view image);

}  // namespace app::encoders
