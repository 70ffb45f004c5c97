/*
 * Checks that due tasks run in order of time, and that destroying the scheduler drops the ones not
 * yet due.
 */
#include "app/base/scheduler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

namespace app::base {
namespace {

using namespace std::chrono_literals;

TEST(SchedulerTest, TasksRunByTimeThenInTheOrderScheduled) {
  Scheduler scheduler;
  std::mutex mutex;
  std::condition_variable done;
  std::string order;
  auto add = [&](char c) {
    // The letter is captured by value because the parameter is gone once add returns.
    return [&, c] {
      std::lock_guard lock(mutex);
      order += c;
      done.notify_all();
    };
  };
  // One shared base time makes 'a' and 'b' due at exactly the same instant, so only the order of
  // scheduling can separate them.
  const auto now = Scheduler::Clock::now();
  scheduler.At(now + 60ms, add('c'));
  scheduler.At(now + 30ms, add('a'));
  scheduler.At(now + 30ms, add('b'));
  // A task that has passed runs at once, and a task may schedule another.
  scheduler.At(now - 1s, [&, add] { scheduler.At(Scheduler::Clock::now() + 90ms, add('d')); });
  std::unique_lock lock(mutex);
  ASSERT_TRUE(done.wait_for(lock, 10s, [&] { return order.size() == 4; }));
  EXPECT_EQ(order, "abcd");
}

TEST(SchedulerTest, TasksNotDueAreDroppedWithTheScheduler) {
  bool ran = false;
  {
    Scheduler scheduler;
    scheduler.At(Scheduler::Clock::now() + 1h, [&] { ran = true; });
  }
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace app::base
