// The task manager: the one owner of every image record. It registers records (folder scan),
// queues them for compression, runs at most N compressions at once on worker threads (N =
// max(CPUs - 1, 1)) and reports start, success and failure through three hooks.
// Thread-safety: the operations are safe from any thread. The manager's lock serialises the
// registration step of Include, Compress, Remove and the lookup of Restore; it is never held
// while a folder is walked or while a restore waits for its record, so none of them waits for a
// scan or a compression. GetImage takes only a short reader lock on the maps, so image routes
// never wait either. Workers take only their record's lock. Lock order: manager, then record,
// then queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/task/image_queue.h"
#include "app/task/task_image.h"

namespace app::task {

using CompressHook = std::function<void(const std::shared_ptr<TaskImage>&)>;
using CompressFailedHook = std::function<void(const std::shared_ptr<TaskImage>&, const Error&)>;
// Receives the file name of every image found by Include, in order, before Include goes on.
using NameSink = std::function<void(const std::string&)>;

// Worker slots for `cpus` logical CPUs (base::LogicalCpus()): max(cpus - 1, 1).
int SlotCount(int cpus);

class TaskManager {
 public:
  // A manager with `slots` worker slots whose compressions run the encoders in `binDir`; its
  // dispatcher runs from Start() on.
  TaskManager(int slots, std::string binDir);
  // Stops the dispatcher and waits for running workers.
  ~TaskManager();
  TaskManager(const TaskManager&) = delete;
  TaskManager& operator=(const TaskManager&) = delete;

  // Starts the dispatcher; the error says why no thread could be had for it.
  Error Start();
  // Starts no more compressions and waits until the running ones have ended or `deadline` has
  // passed; true when none is left running.
  bool Stop(std::chrono::steady_clock::time_point deadline);
  int Slots() const { return slots_; }
  // The encoders folder of every compression this manager runs.
  const std::string& BinDir() const { return binDir_; }
  ImageQueue& WaitingQueue() { return *waitingQueue_; }

  // Set before the first record is queued; called from worker threads, several at once.
  CompressHook OnCompressStart = [](const std::shared_ptr<TaskImage>&) {};
  CompressHook OnCompressSuccess = [](const std::shared_ptr<TaskImage>&) {};
  CompressFailedHook OnCompressFailed = [](const std::shared_ptr<TaskImage>&, const Error&) {};

  // Walks `paths` (without the manager's lock), hands the name of every image found to `names`
  // (when given) and registers the image paths not known yet; returns the new records in
  // ascending byte order of path.
  std::vector<std::shared_ptr<TaskImage>> Include(const NameSink* names,
                                                  const std::vector<std::string>& paths);

  // Queues the records (every registered one when `ids` is empty) with `options`; unknown ids
  // are skipped.
  void Compress(const std::vector<std::uint64_t>& ids,
                std::shared_ptr<const CompressOptions> options);
  // Unregisters the records and deletes their backups and thumbnails; never touches the image.
  void Remove(const std::vector<std::uint64_t>& ids);
  // Restores the records (waiting for a running compression of each, without the manager's lock)
  // and takes them off the queue. False when any of them could not be put back (each such failure
  // is logged with the path); records not compressed and unknown ids are no failure.
  bool Restore(const std::vector<std::uint64_t>& ids);
  // The record registered under `id`, or null.
  std::shared_ptr<TaskImage> GetImage(std::uint64_t id) const;

  // Blocks until the queue is empty and no record is held or compressed (for tests and tools).
  void WaitIdle();

 private:
  // The caller holds the manager's lock.
  bool has(const std::string& path) const;
  void registerImages(const std::vector<std::shared_ptr<TaskImage>>& images);
  void unregisterImage(const std::shared_ptr<TaskImage>& image);
  // The dispatcher loop, and the body of one worker.
  void ForeverDoCompress();
  void compressRecord(const std::shared_ptr<TaskImage>& image);

  const int slots_;
  const std::string binDir_;
  std::shared_ptr<ImageQueue> waitingQueue_ = NewImageQueue();

  std::mutex mutex_;  // the manager's lock
  // Guards the maps for lock-free readers (GetImage); writers also hold the manager's lock.
  mutable std::shared_mutex mapsMutex_;
  std::unordered_map<std::uint64_t, std::shared_ptr<TaskImage>> id2image_;
  // Keyed by a view of the record's own immutable Path, which lives as long as the entry.
  std::unordered_map<std::string_view, std::shared_ptr<TaskImage>> path2image_;

  // Worker slots and the dispatcher's sleep.
  std::mutex slotsMutex_;
  std::condition_variable slotsChanged_;
  int freeSlots_;
  int busy_ = 0;  // records popped and not yet finished
  bool stop_ = false;
  std::thread dispatcher_;
};

}  // namespace app::task
