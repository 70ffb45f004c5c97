#include "app/base/work_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace app::base {
namespace {

using namespace std::chrono_literals;

// Work that waits until the gate opens.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void AwaitWaiting(int n) {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, 10s, [&] { return waiting_ >= n; }));
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

TEST(WorkPoolTest, ThreadsAndQueueAreBoundedAndEverythingQueuedRuns) {
  Gate gate;
  std::atomic<int> ran{0};
  {
    WorkPool pool("test", 2, 3);
    // Opened on every way out, so that the pool's destructor never waits for ever.
    struct Opener {
      Gate& gate;
      ~Opener() { gate.Open(); }
    } opener{gate};
    auto blocked = [&] {
      gate.Wait();
      ++ran;
    };
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(pool.Post(blocked)) << i;
    gate.AwaitWaiting(2);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.Post(blocked)) << "queued " << i;
    EXPECT_EQ(pool.Threads(), 2u);
    // Two running, three waiting: the queue is full.
    EXPECT_FALSE(pool.Post(blocked));
  }  // the destructor waits for the queued work
  EXPECT_EQ(ran.load(), 5);
}

TEST(WorkPoolTest, WorkThatThrowsIsLoggedAndTheThreadGoesOn) {
  std::atomic<int> ran{0};
  {
    WorkPool pool("test", 1, 10);
    ASSERT_TRUE(pool.Post([] { throw std::runtime_error("boom"); }));
    ASSERT_TRUE(pool.Post([&] { ++ran; }));
  }
  EXPECT_EQ(ran.load(), 1);
}

TEST(WorkPoolTest, IdleThreadsEnd) {
  Gate gate;
  WorkPool pool("test", 4, 10, 20ms);
  for (int i = 0; i < 3; ++i) {
    pool.Post([&] { gate.Wait(); });
    gate.AwaitWaiting(i + 1);  // each in a thread of its own
  }
  EXPECT_EQ(pool.Threads(), 3u);
  gate.Open();
  for (int i = 0; i < 500 && pool.Threads() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.Threads(), 0u);
  // And new work starts a thread again.
  std::atomic<bool> ran{false};
  ASSERT_TRUE(pool.Post([&] { ran = true; }));
  for (int i = 0; i < 500 && !ran; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ran.load());
}

}  // namespace
}  // namespace app::base
