// The queue of records waiting for compression, head first. A record stands in it at most once
// (by identity, not by path). Thread-safety: every operation takes the queue's own lock, the
// innermost lock of the task manager.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>

#include "app/base/mutex.h"
#include "app/task/task_image.h"

namespace app::task {

class ImageQueue {
 public:
  // Adds the record at the tail unless it is waiting already.
  void Append(std::shared_ptr<TaskImage> image);
  // Takes the head out; null when the queue is empty.
  std::shared_ptr<TaskImage> Pop();
  // Takes the record out wherever it stands; the others keep their order. False when it was not
  // waiting.
  bool Remove(const std::shared_ptr<TaskImage>& image);
  std::size_t Length() const;

 private:
  using List = std::list<std::shared_ptr<TaskImage>>;
  mutable base::Mutex mutex_;
  List list_ GUARDED_BY(mutex_);
  // Where each waiting record stands, so Append and Remove stay O(1) with 100,000 records.
  std::unordered_map<const TaskImage*, List::iterator> where_ GUARDED_BY(mutex_);
};

std::shared_ptr<ImageQueue> NewImageQueue();

}  // namespace app::task
