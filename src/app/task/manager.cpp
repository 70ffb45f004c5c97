#include "app/task/manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <system_error>

#include "app/base/escaped.h"
#include "app/base/logger.h"
#include "app/base/os/cpus.h"
#include "app/encoders/child_process.h"
#include "app/encoders/core_share.h"
#include "app/pipeline/errors.h"

namespace app::task {
namespace {

// Runs one step of a worker or the dispatcher whose failure (a hook or log line that ran out of
// memory) must not end the thread, and so the process: it is logged and the thread goes on.
template <class Step>
void Guarded(std::string_view step, Step&& run) noexcept {
  try {
    run();
  } catch (...) {
    base::LogEscaped("[task]", step, std::current_exception());
  }
}

}  // namespace

int SlotCount(int cpus) { return std::max(cpus - 1, 1); }

int LogicalCpus() { return base::os::UsableCpus(); }

TaskManager::TaskManager(int slots, std::string binDir, history::Store* history)
    : slots_(std::max(slots, 1)),
      binDir_(std::move(binDir)),
      history_(history),
      freeSlots_(slots_) {}

TaskManager::~TaskManager() { Stop(std::chrono::steady_clock::time_point::max()); }

void TaskManager::BeginStop() {
  stopping_ = true;
  {
    base::MutexLock lock(slotsMutex_);
    stop_ = true;
  }
  slotsChanged_.notify_all();
}

bool TaskManager::Stop(std::chrono::steady_clock::time_point deadline) {
  BeginStop();
  // The dispatcher wakes at once: it only ever waits for a record, a slot or the stop.
  if (dispatcher_.joinable()) dispatcher_.join();
  base::MutexLock lock(slotsMutex_);
  const auto idle = [this]() REQUIRES(slotsMutex_) { return busy_ == 0; };
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    lock.Wait(slotsChanged_, idle);
    return true;
  }
  return lock.WaitUntil(slotsChanged_, deadline, idle);
}

Error TaskManager::Start() {
  try {
    dispatcher_ = std::thread([this] { ForeverDoCompress(); });
  } catch (const std::system_error& e) {
    return Error::New(
        fmt::format("cannot start the compression dispatcher: {}", e.code().message()));
  }
  // What tests derive their counts of running compressions from.
  Guarded("start", [&] { base::log::Debug("[task] dispatching", {{"slots", slots_}}); });
  return {};
}

bool TaskManager::endHold(TaskImage& image) {
  TaskImage::Runs& runs = runsOf(image);
  --runs.held;
  if (runs.dropped == 0) return false;
  --runs.dropped;
  return true;
}

template <class First>
void TaskManager::beginRun(TaskImage& image, bool& ran, First&& first) {
  base::MutexLock gate(startGate_);
  {
    base::MutexLock lock(slotsMutex_);
    if (endHold(image)) return;
    ++runsOf(image).running;
    ran = true;
  }
  first();
}

void TaskManager::endRun(TaskImage& image, bool ran) {
  {
    base::MutexLock lock(slotsMutex_);
    ++freeSlots_;
    --busy_;
    if (ran) --runsOf(image).running;
  }
  slotsChanged_.notify_all();
}

void TaskManager::ForeverDoCompress() {
  using namespace std::chrono_literals;
  base::MutexLock lock(slotsMutex_);
  while (!stop_) {
    // Popped under the slots lock, so WaitIdle never sees the record neither queued nor busy,
    // and a restore finds it either in the queue or held here.
    std::shared_ptr<TaskImage> image = waitingQueue_->Pop();
    if (!image) {
      lock.WaitFor(slotsChanged_, 100ms, [this]() REQUIRES(slotsMutex_) { return stop_; });
      continue;
    }
    // The record is off the queue while it waits here for a slot. A restore may drop it
    // meanwhile; its worker then gives the slot back at once, without a word.
    ++busy_;
    ++runsOf(*image).held;
    lock.Wait(slotsChanged_, [this]() REQUIRES(slotsMutex_) { return freeSlots_ > 0 || stop_; });
    if (stop_) {
      endHold(*image);
      --busy_;
      break;
    }
    --freeSlots_;
    try {
      std::thread([this, image] { compressRecord(image); }).detach();
    } catch (const std::exception& e) {
      // No thread to be had (the process or user is at its limit, or memory ran out): this
      // record fails, says why, and gives its slot back; the dispatcher goes on with the next
      // one. As for a worker, the slot goes back after the hook has fired, so whoever waits for
      // the manager to be idle sees the failure reported; and a record a restore took meanwhile
      // reports nothing.
      lock.Unlock();
      bool ran = false;
      beginRun(*image, ran, [&] {
        Guarded("compress failed", [&] {
          const Error error = Error::New(
              fmt::format("cannot start a worker thread: {}", base::ExceptionText(e)));
          base::log::Error(fmt::format("[task] compress !!! {} {}", image->Path, error.Text()));
          OnCompressFailed(image, error);
        });
      });
      endRun(*image, ran);
      lock.Lock();
    }
  }
}

void TaskManager::compressRecord(const std::shared_ptr<TaskImage>& image) {
  // The slot goes back on every way out, an escaping exception included.
  struct SlotRelease {
    TaskManager& manager;
    TaskImage& image;
    bool ran = false;
    ~SlotRelease() { manager.endRun(image, ran); }
  } release{*this, *image};
  // Counted among the compressions that share the cores from its start, before its encoder.
  const encoders::CoreShare::Demand demand = encoders::EncoderCores().Expect();

  beginRun(*image, release.ran, [&] {
    Guarded("compress start", [&] {
      base::log::Info(fmt::format("[task] compress ... {}", image->Path));
      OnCompressStart(image);
    });
  });
  // A restore took the record after the dispatcher had popped it: it never runs, and says nothing.
  if (!release.ran) return;
  Error error;
  try {
    error = image->Compress(binDir_, history_);
  } catch (...) {
    error = base::ErrorFromEscaped(std::current_exception());
  }
  // A run the stop cut short did not finish: it says so rather than how its encoder died. The
  // outcomes that are a finish (the image kept as it was) stay as they are.
  if (error && stopping_ && error != pipeline::ErrorCompressLarger &&
      error != pipeline::errorAlreadyCompressed) {
    base::log::Info(fmt::format("[task] compress {} stopped: {}", image->Path, error.Text()));
    error = encoders::errorCancelled;
  }
  if (error) {
    Guarded("compress failed", [&] {
      base::log::Info(fmt::format("[task] compress !!! {} {}", image->Path, error.Text()));
      OnCompressFailed(image, error);
    });
    return;
  }
  // The record measured its result when it kept it.
  Guarded("compress success", [&] {
    base::log::Info(
        fmt::format("[task] compress >>> {} {}", image->Path, image->CompressedSize.load()));
    OnCompressSuccess(image);
  });
}

std::vector<std::shared_ptr<TaskImage>> TaskManager::withdraw(
    const std::vector<std::shared_ptr<TaskImage>>& images) {
  std::vector<std::shared_ptr<TaskImage>> running;
  running.reserve(images.size());  // nothing below allocates once the records are being taken
  std::size_t taken = 0;
  base::MutexLock gate(startGate_);
  {
    base::MutexLock lock(slotsMutex_);
    for (const std::shared_ptr<TaskImage>& image : images) {
      taken += waitingQueue_->Remove(image) ? 1 : 0;
      // Every hold there is now: the dispatcher's, and a worker's that has not started yet.
      TaskImage::Runs& runs = runsOf(*image);
      taken += static_cast<std::size_t>(runs.held - runs.dropped);
      runs.dropped = runs.held;
      if (runs.running > 0) running.push_back(image);
    }
  }
  // Logged under the gate: every start logged before this line came before the restore, none
  // of these records starts after it.
  Guarded("restore", [&] {
    base::log::Info(fmt::format("[task] restore: {} asked, {} off the queue, {} running",
                                images.size(), taken, running.size()));
  });
  return running;
}

void TaskManager::waitForRuns(const std::vector<std::shared_ptr<TaskImage>>& images) {
  base::MutexLock lock(slotsMutex_);
  lock.Wait(slotsChanged_, [&]() REQUIRES(slotsMutex_) {
    for (const std::shared_ptr<TaskImage>& image : images) {
      if (runsOf(*image).running > 0) return false;
    }
    return true;
  });
}

void TaskManager::WaitIdle() {
  using namespace std::chrono_literals;
  base::MutexLock lock(slotsMutex_);
  while (busy_ > 0 || waitingQueue_->Length() > 0) lock.WaitFor(slotsChanged_, 5ms);
}

bool TaskManager::has(const std::string& path) const {
  // Every writer of the maps holds the manager's lock, which the caller holds: no reader lock.
  mapsSteady();
  return path2image_.contains(path);
}

void TaskManager::registerImages(const std::vector<std::shared_ptr<TaskImage>>& images) {
  // One exclusive hold for the whole batch, with room made first so a large scan never rehashes.
  base::WriterLock lock(mapsMutex_);
  id2image_.reserve(id2image_.size() + images.size());
  path2image_.reserve(path2image_.size() + images.size());
  for (const auto& image : images) {
    if (path2image_.contains(image->Path)) continue;
    path2image_.emplace(std::string_view(image->Path), image);
    id2image_.emplace(image->ID, image);
  }
}

void TaskManager::unregisterImage(const std::shared_ptr<TaskImage>& image) {
  {
    base::WriterLock lock(mapsMutex_);
    if (!path2image_.contains(image->Path)) return;
    id2image_.erase(image->ID);
    path2image_.erase(image->Path);
  }
  waitingQueue_->Remove(image);
}

std::shared_ptr<TaskImage> TaskManager::GetImage(std::uint64_t id) const {
  base::ReaderLock lock(mapsMutex_);
  auto found = id2image_.find(id);
  return found == id2image_.end() ? nullptr : found->second;
}

}  // namespace app::task
