/*
 * Asks the service to include the given paths and turns its answer into the list of images that
 * the later steps work on. The answer is a stream: messages that are not done only feed the
 * progress display, and the done message carries the images. Each FileResult leaves here with its
 * id, path and original size; the caller fills in the output path.
 */
#include <fmt/format.h>

#include "cmd/imgc/steps.h"
#include "rpc.pb.h"

namespace cmd::imgc {

std::expected<std::vector<FileResult>, Error> IncludeImages(ServiceLink& link,
                                                            const std::vector<std::string>& paths,
                                                            app::client::Progress& progress) {
  IncludeRequest request;
  for (const auto& path : paths) request.add_paths(path);
  auto stream =
      app::client::ServerStream::Open(link.Calls(), "Include", request.SerializeAsString());
  if (!stream) return std::unexpected(link.Explain(stream.error()));
  std::vector<FileResult> results;
  for (;;) {
    auto message = app::client::NextMessage<IncludeProgressResponse>(**stream, "Include");
    if (!message) return std::unexpected(link.Explain(message.error()));
    // An empty message means that the stream ended. Before the done message that is an error, as
    // an empty list would look like a run with nothing to compress.
    if (!*message) return std::unexpected(Error::New("Include ended without its list of images"));
    if (!(*message)->done()) {
      progress.Scanning((*message)->included(), (*message)->sample_name());
      continue;
    }
    for (const TaskImageInfo& image : (*message)->images()) {
      FileResult result;
      result.id = image.id();
      result.path = image.path();
      result.before = image.original_size();
      results.push_back(std::move(result));
    }
    // The stream's status follows the last message.
    auto end = (*stream)->Next();
    // A bad final status discards the list that was just built.
    if (!end) return std::unexpected(link.Explain(end.error()));
    progress.Scanned(results.size());
    return results;
  }
}

}  // namespace cmd::imgc
