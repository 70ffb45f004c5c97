// The task manager: the one owner of every image record. It registers records (folder scan),
// queues them for compression, runs at most N compressions at once on worker threads (N =
// max(CPUs - 1, 1)) and reports start, success and failure through three hooks.
// Thread-safety: the operations are safe from any thread. The manager's lock serialises the
// registration step of Include, Compress, Remove and the first step of Restore (taking its
// records off the queue); it is never held while a folder is walked or while a restore waits for
// running compressions, so none of them waits for a scan or a compression. GetImage takes only a
// short reader lock on the maps, so image routes never wait either. Workers take only their
// record's lock, and the start gate for the moment they start. Lock order: manager, then record,
// then queue; manager, then start gate, then slots, then queue.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/base/mutex.h"
#include "app/history/restore.h"
#include "app/history/store.h"
#include "app/task/image_queue.h"
#include "app/task/task_image.h"

namespace app::task {

using CompressHook = std::function<void(const std::shared_ptr<TaskImage>&)>;
using CompressFailedHook = std::function<void(const std::shared_ptr<TaskImage>&, const Error&)>;
// Receives the file name of every image found by Include, in order, before Include goes on.
using NameSink = std::function<void(const std::string&)>;

// Worker slots for `cpus` logical CPUs: max(cpus - 1, 1).
int SlotCount(int cpus);
// Logical CPUs this process may run on.
int LogicalCpus();

class TaskManager {
 public:
  // A manager with `slots` worker slots whose compressions run the encoders in `binDir`; its
  // dispatcher runs from Start() on. In-place replacements are recorded in `history`, which must
  // outlive the manager (none: not recorded).
  TaskManager(int slots, std::string binDir, history::Store* history = nullptr);
  // Stops the dispatcher and waits for running workers.
  ~TaskManager();
  TaskManager(const TaskManager&) = delete;
  TaskManager& operator=(const TaskManager&) = delete;

  // Starts the dispatcher; the error says why no thread could be had for it.
  Error Start();
  // Starts no more compressions and waits until the running ones have ended or `deadline` has
  // passed; true when none is left running. A compression that fails from then on (its encoder
  // was killed by the stop) is reported as encoders::errorCancelled, since it did not finish.
  bool Stop(std::chrono::steady_clock::time_point deadline);
  // The first half of Stop, without the wait: no compression starts from now on, and failures
  // are cancellations.
  void BeginStop();
  int Slots() const { return slots_; }
  // The encoders folder of every compression this manager runs.
  const std::string& BinDir() const { return binDir_; }
  ImageQueue& WaitingQueue() { return *waitingQueue_; }
  // The history of in-place replacements, or null.
  history::Store* History() const { return history_; }

  // Set before the first record is queued; called from worker threads, several at once. A
  // record's first event fires under the start gate, so no hook may call Restore.
  CompressHook OnCompressStart = [](const std::shared_ptr<TaskImage>&) {};
  CompressHook OnCompressSuccess = [](const std::shared_ptr<TaskImage>&) {};
  CompressFailedHook OnCompressFailed = [](const std::shared_ptr<TaskImage>&, const Error&) {};

  // Walks `paths` (without the manager's lock), hands the name of every image found to `names`
  // (when given) and registers the image paths not known yet; returns the new records in
  // ascending byte order of path.
  std::vector<std::shared_ptr<TaskImage>> Include(const NameSink* names,
                                                  const std::vector<std::string>& paths)
      EXCLUDES(mutex_);

  // Queues the records (every registered one when `ids` is empty) with `choices`; unknown ids
  // are skipped.
  void Compress(const std::vector<std::uint64_t>& ids,
                std::shared_ptr<const pipeline::Choices> choices) EXCLUDES(mutex_);
  // Unregisters the records and deletes their backups and thumbnails; never touches the image.
  void Remove(const std::vector<std::uint64_t>& ids) EXCLUDES(mutex_);
  // Takes the records off the queue first (one the dispatcher holds is not started either), waits
  // for those of them already compressing (without the manager's lock), then restores every one.
  // False when any of them could not be put back (each such failure is logged with the path);
  // records not compressed and unknown ids are no failure.
  bool Restore(const std::vector<std::uint64_t>& ids) EXCLUDES(mutex_);
  // The record registered under `id`, or null.
  std::shared_ptr<TaskImage> GetImage(std::uint64_t id) const;

  // Puts back the originals of the history's entries at or below `paths` (cleaned absolute
  // paths), one outcome per entry that was not restored already. An image this run compressed
  // in place is first restored as Restore does, under its record's lock.
  std::expected<std::vector<history::Outcome>, Error> RestoreHistory(
      const std::vector<std::string>& paths);
  // Forgets the history's entries at or below `paths`: their kept originals go, and the path's
  // backups unless a record of this run holds the path. Returns the paths forgotten and the
  // bytes freed.
  struct Forgotten {
    std::vector<std::string> paths;
    std::int64_t freed = 0;
  };
  std::expected<Forgotten, Error> ForgetHistory(const std::vector<std::string>& paths);

  // Blocks until the queue is empty and no record is held or compressed (for tests and tools).
  void WaitIdle();

 private:
  bool has(const std::string& path) const REQUIRES(mutex_);
  void registerImages(const std::vector<std::shared_ptr<TaskImage>>& images) REQUIRES(mutex_);
  void unregisterImage(const std::shared_ptr<TaskImage>& image) REQUIRES(mutex_);
  // Every writer of the maps holds the manager's lock as well: whoever holds it reads them
  // without the maps lock. Tells the analysis so.
  void mapsSteady() const REQUIRES(mutex_) ASSERT_SHARED_CAPABILITY(mapsMutex_) {}
  // The dispatcher loop, and the body of one worker.
  void ForeverDoCompress() EXCLUDES(slotsMutex_);
  void compressRecord(const std::shared_ptr<TaskImage>& image);

  // The counts of each popped record, which live in the record (TaskImage::runs_) and are
  // guarded by slotsMutex_.
  TaskImage::Runs& runsOf(TaskImage& image) REQUIRES(slotsMutex_) { return image.runs_; }
  // Ends one hold of the popped record; true when it was dropped and must not start.
  bool endHold(TaskImage& image) REQUIRES(slotsMutex_);
  // The start of a popped record, under the start gate: unless a restore dropped it, it counts as
  // running from here on (`ran` is set) and `first`, its first event (which must not throw),
  // fires before any restore can take it.
  template <class First>
  void beginRun(TaskImage& image, bool& ran, First&& first) EXCLUDES(startGate_, slotsMutex_);
  // Gives the slot of a popped record back and ends its run (`ran`) or its hold.
  void endRun(TaskImage& image, bool ran) EXCLUDES(slotsMutex_);
  // Restore's first step, under the start gate: takes `images` off the queue, drops every hold of
  // them, logs what it did, and returns those of them that are compressing.
  std::vector<std::shared_ptr<TaskImage>> withdraw(
      const std::vector<std::shared_ptr<TaskImage>>& images) EXCLUDES(startGate_, slotsMutex_);
  // Waits until none of `images` is compressing.
  void waitForRuns(const std::vector<std::shared_ptr<TaskImage>>& images) EXCLUDES(slotsMutex_);

  const int slots_;
  const std::string binDir_;
  history::Store* const history_;
  std::shared_ptr<ImageQueue> waitingQueue_ = NewImageQueue();

  base::Mutex mutex_;  // the manager's lock
  // Guards the maps for lock-free readers (GetImage); writers also hold the manager's lock.
  mutable base::SharedMutex mapsMutex_;
  std::unordered_map<std::uint64_t, std::shared_ptr<TaskImage>> id2image_ GUARDED_BY(mapsMutex_);
  // Keyed by a view of the record's own immutable Path, which lives as long as the entry.
  std::unordered_map<std::string_view, std::shared_ptr<TaskImage>> path2image_
      GUARDED_BY(mapsMutex_);

  // The start gate: a worker's check that its record may still start together with its start
  // event, and a restore's taking of its records, happen one at a time; so no record starts once
  // a restore has taken it.
  base::Mutex startGate_;

  // Worker slots, the dispatcher's sleep, and the counts of each popped record.
  base::Mutex slotsMutex_;
  std::condition_variable slotsChanged_;
  int freeSlots_ GUARDED_BY(slotsMutex_);
  int busy_ GUARDED_BY(slotsMutex_) = 0;  // records popped and not yet finished
  bool stop_ GUARDED_BY(slotsMutex_) = false;
  std::atomic<bool> stopping_ = false;  // Stop began: failures are cancellations
  std::thread dispatcher_;
};

}  // namespace app::task
