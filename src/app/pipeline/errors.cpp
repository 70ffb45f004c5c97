/*
 * The header's extern declarations give these const objects external linkage; without this include
 * above them, each would be private to this translation unit and users elsewhere would not link.
 */
#include "app/pipeline/errors.h"

namespace app::pipeline {

const Error errorFormatNotSupported = Error::New("FORMAT_NOT_SUPPORTED");
const Error errorAlreadyCompressed = Error::New("ALREADY_COMPRESSED");
const Error errorRenameFilename = Error::New("RENAME_FILENAME_FAILED");
const Error errorTargetSizeRequired = Error::New("TARGET_SIZE_REQUIRED");
const Error ErrorCompressLarger = Error::New("COMPRESS_LARGER");
const Error errorNotCompressed = Error::New("not compressed");
const Error errorNoBackup = Error::New("no backup");

}  // namespace app::pipeline
