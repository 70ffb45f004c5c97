#include "app/web/tolm_rpc.h"

#include <google/protobuf/arena.h>

#include <chrono>
#include <functional>
#include <new>
#include <utility>

#include "app/base/console.h"
#include "app/base/logger.h"
#include "app/base/mutex.h"
#include "app/base/path.h"
#include "app/base/utf8.h"
#include "app/pipeline/compress_sync.h"
#include "app/web/compress_choices.h"

namespace app::web {
namespace {

constexpr std::string_view kServiceName = "Service";

template <class Request>
void PrintRequest(std::string_view method, const Request& request) {
  base::PrintStdout(std::string(method) + " " + request.ShortDebugString() + "\n");
}

std::vector<std::uint64_t> Ids(const IdsRequest& request) {
  return {request.ids().begin(), request.ids().end()};
}

}  // namespace

rpc::Status TolmRPC::Compress(const CompressRequest& request, SuccessResponse& response,
                              rpc::CallContext&) {
  CompressRequest filled = request;
  // The records of one request share one value of its choices; nobody changes it afterwards.
  if (!filled.has_options()) filled.mutable_options();
  PrintRequest("Compress", filled);
  // Choices that contradict each other are refused before anything is queued.
  auto choices = ParseCompressOptions(filled.options());
  if (!choices) return {rpc::StatusCode::kInvalidArgument, std::string(choices.error().Text())};
  manager_.Compress({filled.ids().begin(), filled.ids().end()},
                    std::make_shared<const pipeline::Choices>(*std::move(choices)));
  response.set_success(true);
  return {};
}

rpc::Status TolmRPC::Restore(const IdsRequest& request, SuccessResponse& response,
                             rpc::CallContext&) {
  PrintRequest("Restore", request);
  response.set_success(manager_.Restore(Ids(request)));
  return {};
}

rpc::Status TolmRPC::Remove(const IdsRequest& request, SuccessResponse& response,
                            rpc::CallContext&) {
  PrintRequest("Remove", request);
  manager_.Remove(Ids(request));
  response.set_success(true);
  return {};
}

rpc::Status TolmRPC::CompressSync(const CompressSyncRequest& request,
                                  CompressSyncResponse& response, rpc::CallContext& context) {
  // A request without options behaves as one with an empty options record.
  const CompressOptions& options =
      request.has_options() ? request.options() : CompressOptions::default_instance();
  auto choices = ParseCompressOptions(options);
  if (!choices) return {rpc::StatusCode::kInvalidArgument, std::string(choices.error().Text())};
  // A client that leaves (or a service that stops) ends the encoder run with the call.
  auto result =
      pipeline::CompressSync(manager_.BinDir(), request.path(), *choices, context.StopToken());
  if (!result) return {rpc::StatusCode::kUnknown, base::MakeUtf8Valid(result.error().Text())};
  response.set_status(CompressSyncResponse::SUCCESS);
  response.set_compressed_size(result->size);
  response.set_compressed_path(result->outputPath);
  response.set_type(result->format);
  return {};
}

rpc::Status TolmRPC::Include(const IncludeRequest& request,
                             rpc::ServerWriter<IncludeProgressResponse>& stream) {
  // Progress of this call: the names are taken on the scan's own thread (each hand-over is done
  // when the sink returns), and a scheduled report reads them every 50 ms.
  struct Progress {
    base::Mutex mutex;
    std::string sampleName GUARDED_BY(mutex);
    std::uint64_t included GUARDED_BY(mutex) = 0;
    bool finished GUARDED_BY(mutex) = false;
  };
  auto progress = std::make_shared<Progress>();
  std::function<void()> report;
  // Without memory for the next report, the reports stop; the call still ends with its records.
  auto schedule = [this, &report] {
    (void)scheduler_.At(base::Scheduler::Clock::now() + std::chrono::milliseconds(50), report);
  };
  report = [progress, &stream, &schedule] {
    base::MutexLock lock(progress->mutex);
    if (progress->finished) return;
    IncludeProgressResponse message;
    message.set_included(progress->included);
    message.set_sample_name(base::MakeUtf8Valid(progress->sampleName));
    message.set_done(false);
    // Sent under the lock: the final message can only follow after this one.
    stream.Send(message);  // a failed send is ignored
    schedule();
  };
  // However this frame is left (an exception included), no report sends after it, and none is
  // left that refers to it.
  struct EndReports {
    Progress& progress;
    ~EndReports() {
      base::MutexLock lock(progress.mutex);
      progress.finished = true;
    }
  } end_reports{*progress};
  schedule();

  task::NameSink names = [&progress](const std::string& name) {
    base::MutexLock lock(progress->mutex);
    progress->sampleName = name;
    ++progress->included;
  };
  std::vector<std::shared_ptr<task::TaskImage>> images =
      manager_.Include(&names, {request.paths().begin(), request.paths().end()});
  std::string sampleName;
  {
    // From here on no report sends, and none is left that refers to this frame.
    base::MutexLock lock(progress->mutex);
    progress->finished = true;
    sampleName = progress->sampleName;
  }

  // A scan of a large tree makes one message of many small records: an arena allocates them in
  // a few blocks and frees them at once.
  google::protobuf::Arena arena;
  auto& last = *google::protobuf::Arena::CreateMessage<IncludeProgressResponse>(&arena);
  last.set_included(images.size());
  last.set_sample_name(base::MakeUtf8Valid(sampleName));
  last.set_done(true);
  last.mutable_images()->Reserve(static_cast<int>(images.size()));
  for (const auto& image : images) {
    TaskImageInfo* info = last.add_images();
    info->set_id(image->ID);
    // A string field must be UTF-8: a name that is not reaches the front end with "?" in place.
    info->set_path(base::MakeUtf8Valid(image->Path));
    info->set_original_size(image->OriginalSize);
    info->set_compressed_size(image->IsCompressed ? image->CompressedSize.load() : 0);
  }
  stream.Send(last);
  return {};
}

void TolmRPC::CompressProgress(
    const EmptyRequest&, std::shared_ptr<rpc::ServerWriter<CompressProgressResponse>> stream) {
  std::shared_ptr<rpc::ServerWriter<CompressProgressResponse>> older;
  {
    base::MutexLock lock(slotMutex_);
    older = std::exchange(streamCompressProgressResponse_, stream);
  }
  // From here on every event reaches this stream (a client can wait for this line to know).
  base::log::Debug("[rpc] compress progress: subscribed");
  // A stream taken over ends normally. Every event meant for it was sent under the slot lock,
  // before the exchange, and its end follows them on its connection. (Without memory to hand the
  // end over, letting go of the stream below tries again.)
  if (older) {
    try {
      older->Finish({});
    } catch (const std::bad_alloc&) {
    }
  }
  std::weak_ptr<rpc::ServerWriter<CompressProgressResponse>> weak = stream;
  stream->Context().OnCancel([this, weak] {
    auto ended = weak.lock();
    if (!ended) return;
    {
      // A newer subscription that took the slot meanwhile keeps it.
      base::MutexLock lock(slotMutex_);
      if (streamCompressProgressResponse_ == ended) streamCompressProgressResponse_.reset();
    }
    ended->Finish({});
  });
}

void TolmRPC::sendEvent(const CompressProgressResponse& event) {
  base::MutexLock lock(slotMutex_);
  // A failed send is ignored and the slot keeps the stream.
  if (streamCompressProgressResponse_) streamCompressProgressResponse_->Send(event);
}

void TolmRPC::onCompressStart(const std::shared_ptr<task::TaskImage>& image) {
  CompressProgressResponse event;
  event.set_id(image->ID);
  event.set_status(CompressProgressResponse::START);
  sendEvent(event);
}

void TolmRPC::onCompressSuccess(const std::shared_ptr<task::TaskImage>& image) {
  CompressProgressResponse event;
  event.set_id(image->ID);
  event.set_status(CompressProgressResponse::SUCCESS);
  event.set_compressed_size(image->CompressedSize);
  sendEvent(event);
}

void TolmRPC::onCompressFailed(const std::shared_ptr<task::TaskImage>& image, const Error& error) {
  CompressProgressResponse event;
  event.set_id(image->ID);
  event.set_status(CompressProgressResponse::FAILED);
  event.set_error(base::MakeUtf8Valid(error.Text()));
  sendEvent(event);
}

void TolmRPC::SubscribeTick(const EmptyRequest&, std::shared_ptr<rpc::ServerWriter<Tick>> stream) {
  std::weak_ptr<rpc::ServerWriter<Tick>> weak = stream;
  stream->Context().OnCancel([weak] {
    if (auto ended = weak.lock()) ended->Finish({});
  });
  scheduleTick(std::move(stream));
}

void TolmRPC::scheduleTick(std::shared_ptr<rpc::ServerWriter<Tick>> stream) {
  using namespace std::chrono;
  // The wait starts after each send, so ticks are one second plus the send time apart.
  auto tick = [this, stream]() {
    if (stream->Context().IsCancelled()) return;
    try {
      Tick message;
      message.set_timestamp(
          duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
      stream->Send(message);  // a failed send is ignored; the ticks end with the call
    } catch (const std::bad_alloc&) {
      // No memory for the tick: the stream ends and says so, rather than staying open and silent.
      // (A message short enough to need no allocation.)
      stream->Finish({rpc::StatusCode::kResourceExhausted, "out of memory"});
      return;
    }
    scheduleTick(stream);
  };
  // Without memory for the next tick the stream ends, rather than staying open without ticks.
  bool scheduled = false;
  try {
    scheduled = scheduler_.At(steady_clock::now() + seconds(1), std::move(tick));
  } catch (const std::bad_alloc&) {
  }
  if (!scheduled) stream->Finish({rpc::StatusCode::kResourceExhausted, "out of memory"});
}

void RegisterServiceServer(rpc::Server& server, TolmRPC& service) {
  auto unary = [&]<class Request, class Response>(
                   std::string_view method,
                   rpc::Status (TolmRPC::*implementation)(const Request&, Response&,
                                                          rpc::CallContext&)) {
    server.AddUnary<Request, Response>(
        kServiceName, method,
        [&service, implementation](const Request& request, Response& response,
                                   rpc::CallContext& context) {
          return (service.*implementation)(request, response, context);
        });
  };
  auto stream = [&]<class Request, class Response>(
                    std::string_view method,
                    rpc::Status (TolmRPC::*implementation)(const Request&,
                                                           rpc::ServerWriter<Response>&)) {
    server.AddServerStream<Request, Response>(
        kServiceName, method,
        [&service, implementation](const Request& request, rpc::ServerWriter<Response>& writer) {
          return (service.*implementation)(request, writer);
        });
  };
  auto open_stream = [&]<class Request, class Response>(
                         std::string_view method,
                         void (TolmRPC::*implementation)(
                             const Request&, std::shared_ptr<rpc::ServerWriter<Response>>)) {
    server.AddOpenStream<Request, Response>(
        kServiceName, method,
        [&service, implementation](const Request& request,
                                   std::shared_ptr<rpc::ServerWriter<Response>> writer) {
          (service.*implementation)(request, std::move(writer));
        });
  };
  unary("Compress", &TolmRPC::Compress);
  unary("Restore", &TolmRPC::Restore);
  unary("Remove", &TolmRPC::Remove);
  unary("CompressSync", &TolmRPC::CompressSync);
  stream("Include", &TolmRPC::Include);
  open_stream("CompressProgress", &TolmRPC::CompressProgress);
  open_stream("SubscribeTick", &TolmRPC::SubscribeTick);
  unary("History", &TolmRPC::History);
  unary("RestoreHistory", &TolmRPC::RestoreHistory);
  unary("ForgetHistory", &TolmRPC::ForgetHistory);
}

void InstallHooks(task::TaskManager& manager, TolmRPC& service) {
  manager.OnCompressStart = [&service](const auto& image) { service.onCompressStart(image); };
  manager.OnCompressSuccess = [&service](const auto& image) { service.onCompressSuccess(image); };
  manager.OnCompressFailed = [&service](const auto& image, const Error& error) {
    service.onCompressFailed(image, error);
  };
}

}  // namespace app::web
