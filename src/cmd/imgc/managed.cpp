// Managed compression: one Compress request for every included image, then the progress stream
// until each image has its final event.
#include <fmt/format.h>

#include <unordered_map>

#include "app/base/fs.h"
#include "app/base/path.h"
#include "app/client/file_result.h"
#include "cmd/imgc/steps.h"
#include "rpc.pb.h"

namespace cmd::imgc {
namespace {

namespace client = app::client;
namespace path = app::base::path;
using client::Outcome;

// The longest the progress stream is read after a stop request.
constexpr std::chrono::milliseconds kDrainLimit{2500};

// Also true when the output folder is the image's own folder. Clean is applied first so that
// different spellings of one folder compare equal.
bool InPlace(const FileResult& result, const Options& options) {
  return options.output_dir.empty() || path::Clean(options.output_dir) == path::Dir(result.path);
}

// Applies one event to its image; false when the event is not about one of `results` or is not
// final.
bool Apply(const CompressProgressResponse& event, const Options& options,
           std::unordered_map<std::uint64_t, FileResult*>& by_id) {
  // The stream carries events for other clients' images too, so an unknown id is normal and not an
  // error.
  auto found = by_id.find(event.id());
  if (found == by_id.end()) return false;
  FileResult& result = *found->second;
  // The first final event wins. A repeated one returns false, which keeps the caller from counting
  // the image twice.
  if (result.outcome != Outcome::Waiting) return false;
  switch (event.status()) {
    case CompressProgressResponse::START:
      return false;
    case CompressProgressResponse::SUCCESS:
      result.outcome = Outcome::Compressed;
      result.after = event.compressed_size();
      return true;
    case CompressProgressResponse::FAILED:
      // A FAILED event is not necessarily a failure for the user: depending on its error text, the
      // image may count as Unchanged.
      result.outcome = client::OutcomeOfFailure(event.error());
      result.error = event.error();
      if (result.outcome == Outcome::Unchanged) {
        // In place the original stays; elsewhere a larger result may stand in the output folder.
        if (InPlace(result, options)) {
          result.output = result.path;
          // Equal sizes make the image count as no gain and no loss.
          result.after = result.before;
        } else if (auto size = app::base::fs::FileSize(result.output)) {
          result.after = *size;
        }
      }
      return true;
    default:
      return false;
  }
}

// The map points into the vector, so results must not grow, shrink or be reordered while the map
// is in use.
std::unordered_map<std::uint64_t, FileResult*> ById(std::vector<FileResult>& results) {
  std::unordered_map<std::uint64_t, FileResult*> by_id;
  for (FileResult& result : results) by_id[result.id] = &result;
  return by_id;
}

}  // namespace

// Only the file name of the image is kept under an output folder, not its folders.
std::string OutputPathOf(const std::string& image, const Options& options) {
  std::string output =
      options.output_dir.empty() ? image : path::Join({options.output_dir, path::Base(image)});
  // The new extension is added to the old one, not put in its place: with output folder /out,
  // /pics/a.png becomes /out/a.png.webp. So a.png and a.jpg get different results.
  if (options.format == "webp_lossy" || options.format == "webp_lossless") output += ".webp";
  if (options.format == "avif") output += ".avif";
  return output;
}

// The caller opens the events stream well before this call, because events sent before the
// subscription is in place would be missed and the loop below would wait for them. Returns no
// error once each image has its final event; images that failed are told by their outcome, not by
// the returned error.
Error CompressManaged(ServiceLink& link, client::ServerStream& events, const Options& options,
                      std::vector<FileResult>& results, client::Progress& progress) {
  CompressRequest request;
  for (const FileResult& result : results) request.add_ids(result.id);
  CompressOptions& compress = *request.mutable_options();
  compress.set_output_dir(options.output_dir);
  compress.set_format(options.format);
  compress.set_lossless(options.lossless);
  compress.set_targetsize(options.target_size);
  compress.set_targetwidth(options.target_width);
  compress.set_targetheight(options.target_height);
  auto answer = client::Call<SuccessResponse>(link.Calls(), "Compress", request);
  if (!answer) return link.Explain(answer.error());

  auto by_id = ById(results);
  client::ProgressState state{
      .done = 0, .total = static_cast<int>(results.size()), .saved = 0, .current = {}};
  progress.Update(state);
  // Only final events raise done, so the loop ends on the count and not on the end of the stream.
  while (state.done < state.total) {
    auto event = client::NextMessage<CompressProgressResponse>(events, "CompressProgress");
    if (!event) return link.Explain(event.error());
    // The stream ended while images were still waiting. Explain gets a chance to find that the
    // service has died and say so instead.
    if (!*event) {
      return link.Explain(Error::New("the service ended the progress stream"));
    }
    auto found = by_id.find((*event)->id());
    if (found == by_id.end()) continue;  // another client's image
    if ((*event)->status() == CompressProgressResponse::START) {
      state.current = found->second->path;
      progress.Update(state);
      continue;
    }
    // Skips what changes nothing, such as a second final event for an image, before the counters
    // are touched.
    if (!Apply(**event, options, by_id)) continue;
    const FileResult& result = *found->second;
    ++state.done;
    // Saved bytes come from Compressed images alone: 1000 bytes before and 400 after add 600.
    if (result.outcome == Outcome::Compressed) state.saved += result.before - result.after;
    // Cleared only when the finished image is the one shown; another may have started since.
    if (state.current == result.path) state.current.clear();
    progress.Finished(state, result);
  }
  return {};
}

// Collects results that still arrive after a stop request, so that the report shows them as
// finished. Errors are not reported: images without a final event just stay Waiting for the caller
// to deal with.
void DrainEvents(client::ServerStream& events, const Options& options,
                 std::vector<FileResult>& results) {
  auto by_id = ById(results);
  // The stop pipe is readable now: the reads ignore it and end at the drain's limit.
  events.SetPolicy({.stop_fd = -1, .idle_limit = kDrainLimit, .check_alive = {}});
  // The idle limit alone would not end a stream that keeps talking, for example about other
  // images, so the total time is checked as well. A read begun just before the deadline can still
  // wait for its own idle limit.
  const auto deadline = client::Clock::now() + kDrainLimit;
  while (client::Clock::now() < deadline) {
    bool waiting = false;
    for (const FileResult& result : results) waiting |= result.outcome == Outcome::Waiting;
    // With nothing left to wait for, the drain ends early and the stop is not delayed.
    if (!waiting) return;
    auto event = client::NextMessage<CompressProgressResponse>(events, "CompressProgress");
    if (!event || !*event) return;
    Apply(**event, options, by_id);
  }
}

}  // namespace cmd::imgc
