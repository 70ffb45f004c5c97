// The waiting queue: order, membership by identity, and the O(1) bookkeeping staying consistent.
#include "app/task/image_queue.h"

#include <gtest/gtest.h>

namespace app::task {
namespace {

std::vector<std::shared_ptr<TaskImage>> Records(int n) {
  std::vector<std::shared_ptr<TaskImage>> records;
  for (int i = 0; i < n; ++i) records.push_back(TaskImage::NewTaskImage("/same/path.png", 1));
  return records;
}

std::vector<std::shared_ptr<TaskImage>> Drain(ImageQueue& queue) {
  std::vector<std::shared_ptr<TaskImage>> out;
  while (auto image = queue.Pop()) out.push_back(image);
  return out;
}

TEST(ImageQueueTest, FirstInFirstOutAndEmptyPop) {
  ImageQueue queue;
  EXPECT_EQ(queue.Pop(), nullptr);
  auto r = Records(3);
  for (auto& image : r) queue.Append(image);
  EXPECT_EQ(queue.Length(), 3u);
  EXPECT_EQ(Drain(queue), r);
  EXPECT_EQ(queue.Length(), 0u);
  EXPECT_EQ(queue.Pop(), nullptr);
}

TEST(ImageQueueTest, MembershipIsByIdentityNotPath) {
  ImageQueue queue;
  auto r = Records(2);  // equal paths, two records
  queue.Append(r[0]);
  queue.Append(r[1]);
  queue.Append(r[0]);  // already waiting: stays at its place, not added twice
  EXPECT_EQ(queue.Length(), 2u);
  EXPECT_EQ(Drain(queue), r);
}

TEST(ImageQueueTest, RemoveKeepsTheOthersInOrder) {
  ImageQueue queue;
  auto r = Records(4);
  for (int i = 0; i < 3; ++i) queue.Append(r[i]);
  EXPECT_TRUE(queue.Remove(r[1]));
  EXPECT_FALSE(queue.Remove(r[1]));  // taken out already
  EXPECT_FALSE(queue.Remove(r[3]));  // never waiting: nothing
  EXPECT_EQ(queue.Length(), 2u);
  // A removed record can come back, at the tail.
  queue.Append(r[1]);
  EXPECT_EQ(Drain(queue), (std::vector{r[0], r[2], r[1]}));
  // A popped record is no longer a member: appending it again queues it again.
  queue.Append(r[0]);
  EXPECT_EQ(Drain(queue), (std::vector{r[0]}));
}

}  // namespace
}  // namespace app::task
