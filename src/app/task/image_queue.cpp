/*
 * Pairs a linked list, which holds the waiting order, with a map from record address to list node.
 * Every change updates both under one lock.
 */
#include "app/task/image_queue.h"

namespace app::task {

void ImageQueue::Append(std::shared_ptr<TaskImage> image) {
  base::MutexLock lock(mutex_);
  if (!image || where_.contains(image.get())) return;
  // Read before the move below: arguments may be evaluated in either order, and a moved-from
  // shared_ptr is null.
  const TaskImage* key = image.get();
  where_.emplace(key, list_.insert(list_.end(), std::move(image)));
}

std::shared_ptr<TaskImage> ImageQueue::Pop() {
  base::MutexLock lock(mutex_);
  if (list_.empty()) return nullptr;
  std::shared_ptr<TaskImage> head = std::move(list_.front());
  list_.pop_front();
  where_.erase(head.get());
  return head;
}

bool ImageQueue::Remove(const std::shared_ptr<TaskImage>& image) {
  base::MutexLock lock(mutex_);
  auto found = where_.find(image.get());
  if (found == where_.end()) return false;
  // The node goes first, as its iterator is stored in the map entry erased next.
  list_.erase(found->second);
  where_.erase(found);
  return true;
}

std::size_t ImageQueue::Length() const {
  base::MutexLock lock(mutex_);
  return list_.size();
}

std::shared_ptr<ImageQueue> NewImageQueue() { return std::make_shared<ImageQueue>(); }

}  // namespace app::task
