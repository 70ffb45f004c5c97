// TolmRPC implements the RPC service `Service`: the only way the front end changes anything in the
// service. One value is shared by every call; calls run on the server's call pool, and the two
// endless streams (CompressProgress, SubscribeTick) hold no thread at all. The single
// CompressProgress subscriber slot lives here; the manager's hooks send through it.
#pragma once

#include <memory>

#include "app/base/mutex.h"
#include "app/base/scheduler.h"
#include "app/task/manager.h"
#include "app/web/rpc/server.h"
#include "rpc.pb.h"

namespace app::web {

class TolmRPC {
 public:
  // `manager`: the task manager the methods act on (the process-wide one in the service).
  explicit TolmRPC(task::TaskManager& manager) : manager_(manager) {}

  // Queues images for compression; success, unless the options contradict each other
  // (INVALID_ARGUMENT with the reason, nothing queued: web/compress_choices.h).
  rpc::Status Compress(const CompressRequest& request, SuccessResponse& response,
                       rpc::CallContext& context);
  // Restores images (waiting for their running compressions); success unless one could not be
  // put back.
  rpc::Status Restore(const IdsRequest& request, SuccessResponse& response,
                      rpc::CallContext& context);
  // Forgets images and deletes their backups and thumbnails; always success.
  rpc::Status Remove(const IdsRequest& request, SuccessResponse& response,
                     rpc::CallContext& context);
  // Compresses one file that is not managed; every failure of the run is status UNKNOWN with its
  // text, options that contradict each other are INVALID_ARGUMENT with the reason.
  rpc::Status CompressSync(const CompressSyncRequest& request, CompressSyncResponse& response,
                           rpc::CallContext& context);
  // Registers files and folders: progress every 50 ms, then the new records.
  rpc::Status Include(const IncludeRequest& request,
                      rpc::ServerWriter<IncludeProgressResponse>& stream);
  // Takes the subscriber slot until the call ends (the client goes away, its deadline passes or
  // the service stops); the hooks send the events. Holds no thread meanwhile. A stream it takes
  // the slot from ends with status OK after the events that were sent to it.
  void CompressProgress(const EmptyRequest& request,
                        std::shared_ptr<rpc::ServerWriter<CompressProgressResponse>> stream);
  // Sends the service clock (whole Unix seconds) once a second until the call ends. Holds no
  // thread meanwhile: the ticks come from the scheduler.
  void SubscribeTick(const EmptyRequest& request, std::shared_ptr<rpc::ServerWriter<Tick>> stream);

  // The history of in-place replacements at or below the request's paths (absolute; all when
  // none). A path that is not absolute is INVALID_ARGUMENT; a failing store is UNKNOWN.
  rpc::Status History(const HistoryRequest& request, HistoryResponse& response,
                      rpc::CallContext& context);
  // Puts back the originals of those entries (one outcome per entry not yet restored).
  rpc::Status RestoreHistory(const HistoryRequest& request, RestoreHistoryResponse& response,
                             rpc::CallContext& context);
  // Forgets those entries: their kept originals go, the images stay as they are.
  rpc::Status ForgetHistory(const HistoryRequest& request, ForgetHistoryResponse& response,
                            rpc::CallContext& context);

  // The manager's hooks: each sends one event to the subscriber, if there is one.
  void onCompressStart(const std::shared_ptr<task::TaskImage>& image);
  void onCompressSuccess(const std::shared_ptr<task::TaskImage>& image);
  void onCompressFailed(const std::shared_ptr<task::TaskImage>& image, const Error& error);

 private:
  void sendEvent(const CompressProgressResponse& event) EXCLUDES(slotMutex_);
  void scheduleTick(std::shared_ptr<rpc::ServerWriter<Tick>> stream);

  task::TaskManager& manager_;
  // Ticks and Include progress reports.
  base::Scheduler scheduler_;
  // The subscriber slot; every send on it happens under the lock, one event at a time.
  base::Mutex slotMutex_;
  std::shared_ptr<rpc::ServerWriter<CompressProgressResponse>> streamCompressProgressResponse_
      GUARDED_BY(slotMutex_);
};

// Puts every method of `Service` into the server's table, bound to `service`.
void RegisterServiceServer(rpc::Server& server, TolmRPC& service);

// Installs the service's three event hooks on the manager (before any record is queued).
void InstallHooks(task::TaskManager& manager, TolmRPC& service);

}  // namespace app::web
