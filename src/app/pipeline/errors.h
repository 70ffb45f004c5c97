// The fixed failure names of compression and restore. Each is made once per process and
// recognised by identity; its text is what the front end receives.
#pragma once

#include "app/base/error.h"

namespace app::pipeline {

extern const Error errorFormatNotSupported;  // "FORMAT_NOT_SUPPORTED"
extern const Error errorAlreadyCompressed;   // "ALREADY_COMPRESSED"
extern const Error errorRenameFilename;      // "RENAME_FILENAME_FAILED"
extern const Error errorTargetSizeRequired;  // "TARGET_SIZE_REQUIRED"
extern const Error ErrorCompressLarger;      // "COMPRESS_LARGER"
extern const Error errorNotCompressed;       // "not compressed"
extern const Error errorNoBackup;            // "no backup"

}  // namespace app::pipeline
