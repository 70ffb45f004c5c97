// Byte copy of one file into a destination whose folder is made when missing, and the folder
// creation it uses (all missing parents, permission bits 0777 less the file-creation mask).
// Stateless; safe from any thread (concurrent copies to the same destination interleave).
#pragma once

#include <string>

#include "app/base/error.h"

namespace app::base {

// Creates `path` and every missing parent with permission bits 0777 (less the umask); an existing
// folder is success, an existing non-folder is an error.
Error MakeFolders(const std::string& path);

// Copies the bytes of `srcPath` into `dstPath`, creating the destination's folder when missing.
// A new destination gets permission bits 0777 (less the umask); an existing one is truncated and
// keeps its bits.
Error CopyFile(const std::string& srcPath, const std::string& dstPath);

}  // namespace app::base
