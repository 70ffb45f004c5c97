#include "app/task/manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <system_error>

#include "app/base/logger.h"
#include "app/encoders/core_share.h"

namespace app::task {

int SlotCount(int cpus) { return std::max(cpus - 1, 1); }

TaskManager::TaskManager(int slots, std::string binDir)
    : slots_(std::max(slots, 1)), binDir_(std::move(binDir)), freeSlots_(slots_) {}

TaskManager::~TaskManager() { Stop(std::chrono::steady_clock::time_point::max()); }

bool TaskManager::Stop(std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard lock(slotsMutex_);
    stop_ = true;
  }
  slotsChanged_.notify_all();
  // The dispatcher wakes at once: it only ever waits for a record, a slot or the stop.
  if (dispatcher_.joinable()) dispatcher_.join();
  std::unique_lock lock(slotsMutex_);
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    slotsChanged_.wait(lock, [this] { return busy_ == 0; });
    return true;
  }
  return slotsChanged_.wait_until(lock, deadline, [this] { return busy_ == 0; });
}

Error TaskManager::Start() {
  try {
    dispatcher_ = std::thread([this] { ForeverDoCompress(); });
  } catch (const std::system_error& e) {
    return Error::New(fmt::format("cannot start the compression dispatcher: {}", e.what()));
  }
  return {};
}

void TaskManager::ForeverDoCompress() {
  using namespace std::chrono_literals;
  std::unique_lock lock(slotsMutex_);
  while (!stop_) {
    // Popped under the slots lock, so WaitIdle never sees the record neither queued nor busy.
    std::shared_ptr<TaskImage> image = waitingQueue_->Pop();
    if (!image) {
      slotsChanged_.wait_for(lock, 100ms, [this] { return stop_; });
      continue;
    }
    // The record is off the queue while it waits here for a slot.
    ++busy_;
    slotsChanged_.wait(lock, [this] { return freeSlots_ > 0 || stop_; });
    if (stop_) {
      --busy_;
      break;
    }
    --freeSlots_;
    try {
      std::thread([this, image] { compressRecord(image); }).detach();
    } catch (const std::system_error& e) {
      // No thread to be had (the process or user is at its limit): this record fails, says why,
      // and gives its slot back; the dispatcher goes on with the next one. As for a worker, the
      // slot goes back after the hook has fired, so whoever waits for the manager to be idle
      // sees the failure reported.
      const Error error = Error::New(fmt::format("cannot start a worker thread: {}", e.what()));
      lock.unlock();
      base::log::Error(fmt::format("[task] compress !!! {} {}", image->Path, error.Text()));
      OnCompressFailed(image, error);
      lock.lock();
      ++freeSlots_;
      --busy_;
      slotsChanged_.notify_all();
    }
  }
}

void TaskManager::compressRecord(const std::shared_ptr<TaskImage>& image) {
  // The slot goes back on every way out, an escaping exception included.
  struct SlotRelease {
    TaskManager& manager;
    ~SlotRelease() {
      {
        std::lock_guard lock(manager.slotsMutex_);
        ++manager.freeSlots_;
        --manager.busy_;
      }
      manager.slotsChanged_.notify_all();
    }
  } release{*this};
  // Counted among the compressions that share the cores from its start, before its encoder.
  const encoders::CoreShare::Demand demand = encoders::EncoderCores().Expect();

  base::log::Info(fmt::format("[task] compress ... {}", image->Path));
  OnCompressStart(image);
  Error error;
  try {
    error = image->Compress(binDir_);
  } catch (const std::exception& e) {
    error = Error::New(e.what());
  }
  if (error) {
    base::log::Info(fmt::format("[task] compress !!! {} {}", image->Path, error.Text()));
    OnCompressFailed(image, error);
    return;
  }
  // The record measured its result when it kept it.
  base::log::Info(
      fmt::format("[task] compress >>> {} {}", image->Path, image->CompressedSize.load()));
  OnCompressSuccess(image);
}

void TaskManager::WaitIdle() {
  using namespace std::chrono_literals;
  std::unique_lock lock(slotsMutex_);
  while (busy_ > 0 || waitingQueue_->Length() > 0) slotsChanged_.wait_for(lock, 5ms);
}

bool TaskManager::has(const std::string& path) const {
  // Every writer of the maps holds the manager's lock, which the caller holds: no reader lock.
  return path2image_.contains(path);
}

void TaskManager::registerImages(const std::vector<std::shared_ptr<TaskImage>>& images) {
  // One exclusive hold for the whole batch, with room made first so a large scan never rehashes.
  std::lock_guard lock(mapsMutex_);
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
    std::lock_guard lock(mapsMutex_);
    if (!path2image_.contains(image->Path)) return;
    id2image_.erase(image->ID);
    path2image_.erase(image->Path);
  }
  waitingQueue_->Remove(image);
}

std::shared_ptr<TaskImage> TaskManager::GetImage(std::uint64_t id) const {
  std::shared_lock lock(mapsMutex_);
  auto found = id2image_.find(id);
  return found == id2image_.end() ? nullptr : found->second;
}

}  // namespace app::task
