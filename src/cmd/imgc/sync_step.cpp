// One image at a time through CompressSync. In place there is no backup, so the result is made
// in a scratch folder first and replaces the image only when it is smaller, by one rename (or a
// copy into the image's folder and a rename there when the scratch folder is on another device).
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/base/fs.h"
#include "app/base/path.h"
#include "app/client/errors.h"
#include "app/client/stop_signals.h"
#include "cmd/imgc/steps.h"
#include "rpc.pb.h"

namespace cmd::imgc {
namespace {

namespace client = app::client;
namespace fs = app::base::fs;
namespace path = app::base::path;
using client::Outcome;

// Puts `result` (a complete file) at `image`, keeping the image's permission bits. The image is
// only ever replaced by a rename of a complete file in its own folder.
Error ReplaceWith(const std::string& result, const std::string& image) {
  const auto mode = fs::PermissionBits(image);
  if (!mode) return mode.error();
  if (::chmod(result.c_str(), *mode) != 0) return fs::ErrnoError("chmod", result, errno);
  if (::rename(result.c_str(), image.c_str()) == 0) return fs::SyncFolder(path::Dir(image));
  if (errno != EXDEV) return fs::ErrnoError("rename", result, errno);
  const std::string nearby =
      path::Join({path::Dir(image), fmt::format(".{}.imgc-{}", path::Base(image), ::getpid())});
  if (Error error = fs::CopyToNewFile(result, nearby, *mode)) {
    fs::Remove(nearby);
    return error;
  }
  if (Error error = fs::SyncFile(nearby)) {
    fs::Remove(nearby);
    return error;
  }
  if (Error error = fs::Rename(nearby, image)) {
    fs::Remove(nearby);
    return error;
  }
  fs::Remove(result);
  return {};
}

void CompressOne(ServiceLink& link, const Options& options, const std::string& scratch_dir,
                 FileResult& result, Error& stop) {
  const bool in_place =
      options.output_dir.empty() || path::Clean(options.output_dir) == path::Dir(result.path);
  CompressSyncRequest request;
  request.set_path(result.path);
  CompressOptions& compress = *request.mutable_options();
  compress.set_output_dir(in_place ? scratch_dir : options.output_dir);
  compress.set_lossless(options.lossless);
  compress.set_targetsize(options.target_size);
  compress.set_targetwidth(options.target_width);
  compress.set_targetheight(options.target_height);
  auto answer = client::Call<CompressSyncResponse>(link.Streams(), "CompressSync", request);
  if (!answer) {
    // A failed compression answers with the failure as its status message; a dead service or a
    // stop request ends the run.
    Error error = link.Explain(answer.error());
    if (error == client::errorInterrupted || link.CheckAlive()) {
      stop = error;
      return;
    }
    result.error = std::string(error.Text());
    result.outcome = client::OutcomeOfFailure(result.error);
    if (result.outcome == Outcome::Unchanged) result.after = result.before;
    return;
  }
  const std::string made = answer->compressed_path();
  result.after = answer->compressed_size();
  if (!in_place) {
    result.output = made;
    result.outcome = result.after < result.before ? Outcome::Compressed : Outcome::Unchanged;
    if (result.outcome == Outcome::Unchanged) result.error = "COMPRESS_LARGER";
    return;
  }
  result.output = result.path;
  if (result.after >= result.before) {
    fs::Remove(made);
    result.after = result.before;
    result.outcome = Outcome::Unchanged;
    result.error = "COMPRESS_LARGER";
    return;
  }
  if (Error error = ReplaceWith(made, result.path)) {
    fs::Remove(made);
    result.after = -1;
    result.outcome = Outcome::Failed;
    result.error = std::string(error.Text());
    return;
  }
  result.outcome = Outcome::Compressed;
}

}  // namespace

Error CompressEach(ServiceLink& link, const Options& options, const std::string& scratch_dir,
                   std::vector<FileResult>& results, client::Progress& progress) {
  client::ProgressState state{
      .done = 0, .total = static_cast<int>(results.size()), .saved = 0, .current = {}};
  for (FileResult& result : results) {
    if (client::StopRequested()) return client::errorInterrupted;
    state.current = result.path;
    progress.Update(state);
    Error stop;
    CompressOne(link, options, scratch_dir, result, stop);
    if (stop) return stop;
    ++state.done;
    if (result.outcome == Outcome::Compressed) state.saved += result.before - result.after;
    state.current.clear();
    progress.Finished(state, result);
  }
  return {};
}

}  // namespace cmd::imgc
