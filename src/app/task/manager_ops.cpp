// The manager's operations on the ids the front end knows: include (folder scan), queue for
// compression, remove, restore.
#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "app/base/console.h"
#include "app/base/grep_images.h"
#include "app/base/logger.h"
#include "app/base/path.h"
#include "app/pipeline/errors.h"
#include "app/task/manager.h"

namespace app::task {

using pipeline::errorNotCompressed;

std::vector<std::shared_ptr<TaskImage>> TaskManager::Include(
    const NameSink* names, const std::vector<std::string>& paths) {
  // The walk may take minutes on a large or slow folder: it runs without the manager's lock, so
  // Compress, Remove and Restore answer meanwhile. Every path found, with its size, in order.
  std::vector<std::pair<std::string, std::int64_t>> fresh;
  base::GrepImagesChan(
      [&](base::PathFileInfo found) {
        if (names != nullptr) (*names)(found.Info.name);
        fresh.emplace_back(std::move(found.Path), found.Info.size);
      },
      paths);
  // Byte order of paths; a path found twice counts once, with what was found last.
  std::stable_sort(fresh.begin(), fresh.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  auto last = fresh.begin();
  for (auto it = fresh.begin(); it != fresh.end(); ++it) {
    if (last != fresh.begin() && std::prev(last)->first == it->first) {
      *std::prev(last) = std::move(*it);
    } else {
      if (last != it) *last = std::move(*it);
      ++last;
    }
  }
  fresh.erase(last, fresh.end());
  // Known paths are left out only now, under the lock that registration takes: the records (and
  // their ids, given in path order) are made for exactly the paths no one registered meanwhile.
  base::MutexLock lock(mutex_);
  std::vector<std::shared_ptr<TaskImage>> result;
  result.reserve(fresh.size());
  for (auto& [path, size] : fresh) {
    if (!has(path)) result.push_back(TaskImage::NewTaskImage(std::move(path), size));
  }
  registerImages(result);
  return result;
}

void TaskManager::Compress(const std::vector<std::uint64_t>& ids,
                           std::shared_ptr<const pipeline::Choices> choices) {
  base::MutexLock lock(mutex_);
  auto queue = [&](const std::shared_ptr<TaskImage>& image) {
    image->SetOption(choices);
    waitingQueue_->Append(image);
  };
  if (ids.empty()) {
    // Writers of the maps hold the manager's lock, which this call holds.
    mapsSteady();
    for (const auto& [id, image] : id2image_) queue(image);
    return;
  }
  for (std::uint64_t id : ids) {
    if (std::shared_ptr<TaskImage> image = GetImage(id)) queue(image);
  }
}

namespace {

std::string Dump(const TaskImage& image) {
  std::shared_ptr<const pipeline::Choices> option = image.Option();
  return fmt::format(
      "{{ID:{} Path:{} OriginalSize:{} CompressedSize:{} IsCompressed:{} option:{{{}}} "
      "backupPath:{} thumbnailPath:{}}}",
      image.ID, image.Path, image.OriginalSize.load(), image.CompressedSize.load(),
      image.IsCompressed.load(), option ? option->text : "", image.BackupPath(),
      image.ThumbnailPath());
}

}  // namespace

void TaskManager::Remove(const std::vector<std::uint64_t>& ids) {
  base::MutexLock lock(mutex_);
  for (std::uint64_t id : ids) {
    std::shared_ptr<TaskImage> image = GetImage(id);
    if (!image) continue;
    unregisterImage(image);
    base::PrintStdout("remove " + Dump(*image) + "\n");
    // Deleted now, or when a running compression of the record has ended: it may still need the
    // backup to put the image back.
    image->DiscardFiles();
  }
}

bool TaskManager::Restore(const std::vector<std::uint64_t>& ids) {
  // First the records leave the queue, under the manager's lock so that a Compress of them comes
  // wholly before this (and is undone) or after it (and runs): none of them starts from now on.
  // Then the restore waits, without the manager's lock, only for those already compressing, so
  // Include, Compress and Remove answer meanwhile; and puts every one back.
  std::vector<std::shared_ptr<TaskImage>> images;
  std::vector<std::shared_ptr<TaskImage>> running;
  {
    base::MutexLock lock(mutex_);
    images.reserve(ids.size());
    for (std::uint64_t id : ids) {
      if (std::shared_ptr<TaskImage> image = GetImage(id)) images.push_back(std::move(image));
    }
    running = withdraw(images);
  }
  waitForRuns(running);
  bool restored = true;
  for (const std::shared_ptr<TaskImage>& image : images) {
    // A failure leaves the backup in place, so a later restore can try again.
    Error error = image->Restore(history_);
    if (error && error != errorNotCompressed) {
      base::log::Warn(fmt::format("restore {}: {}", image->Path, error.Text()));
      restored = false;
    }
  }
  return restored;
}

}  // namespace app::task
