// One run of imgc over parsed options: the service, the steps, the report, the exit status.
#pragma once

#include <string>

#include "cmd/imgc/flags.h"

namespace cmd::imgc {

// Exit statuses: everything compressed or already as small as it gets, something failed (or the
// service could not be used), bad usage, stopped by a signal.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitInterrupted = 130;

// Runs imgc and returns its exit status. Writes the report to stdout, errors to stderr.
int Run(const Options& options);

// The history commands (--history, --restore, --forget): one call to the service, its answer
// printed; the exit status.
int RunHistory(const Options& options);

// What an in-place run says at its end: where the originals are kept, and the command that puts
// them back.
std::string RestoreHint(const Options& options, const std::string& cache_dir);

// The current working folder; empty when it cannot be read.
std::string CurrentFolder();

// The cache folder used without --cache-dir: $XDG_CACHE_HOME (or ~/.cache) with
// image-compress-core/imgc below it.
std::string DefaultCacheDir();

}  // namespace cmd::imgc
