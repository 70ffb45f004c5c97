// A copy of a file that can stand in for it: the same bytes, permission bits, times and extended
// attributes, complete on the device before anyone may use it. Backups, kept originals and the
// files a restore puts back are made this way. Stateless; safe from any thread.
#pragma once

#include <expected>
#include <string>

#include "app/base/error.h"
#include "app/base/file_digest.h"
#include "app/base/file_meta.h"

namespace app::base {

// Creates `to`, which must not exist, with the bytes and extended attributes of `from`, exactly the
// permission bits `mode` (the umask does not apply) and `times` (the source's own, as they were
// before it was read, when null), and flushes it to the device. Returns the size and digest of the
// bytes copied. On any failure the new file is removed again.
std::expected<FileContent, Error> CopyFaithfully(const std::string& from, const std::string& to,
                                                 unsigned mode, const FileTimes* times = nullptr);

}  // namespace app::base
