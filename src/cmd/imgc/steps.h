// The steps of one imgc run, in the order Run takes them: include the paths, compress (managed,
// following the progress stream, or one by one with CompressSync), offer to restore. Each step
// fills the results it is given and returns the error that ended it early (errorInterrupted on a
// stop request). Main thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/client/file_result.h"
#include "app/client/grpc_call.h"
#include "app/client/progress.h"
#include "cmd/imgc/flags.h"
#include "cmd/imgc/service_link.h"

namespace cmd::imgc {

using app::client::FileResult;

// Include: the new images among `paths` (absolute), with a live count while the service scans.
std::expected<std::vector<FileResult>, Error> IncludeImages(ServiceLink& link,
                                                            const std::vector<std::string>& paths,
                                                            app::client::Progress& progress);

// Where an image's result goes with these options (the service's own rule).
std::string OutputPathOf(const std::string& path, const Options& options);

// Compress all `results` in one request and follow `events` (an open CompressProgress stream)
// until each has its final event.
Error CompressManaged(ServiceLink& link, app::client::ServerStream& events, const Options& options,
                      std::vector<FileResult>& results, app::client::Progress& progress);

// After a stop request: reads what the progress stream still carries while the service stops,
// for at most a moment, so images that finished meanwhile are not reported unfinished.
void DrainEvents(app::client::ServerStream& events, const Options& options,
                 std::vector<FileResult>& results);

// Each image through CompressSync, one after another. In place the result is written to
// `scratch_dir` first and replaces the image only when it is smaller.
Error CompressEach(ServiceLink& link, const Options& options, const std::string& scratch_dir,
                   std::vector<FileResult>& results, app::client::Progress& progress);

// The restore prompt on the terminal, and the Restore call for the rows chosen.
Error OfferRestore(ServiceLink& link, std::vector<FileResult>& results);

}  // namespace cmd::imgc
