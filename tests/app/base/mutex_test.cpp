// The annotated mutexes: a lock taken over after TryLock, or given up and taken again, is free
// once its scope ends; timed waits answer whether their condition held; readers share a
// SharedMutex.
#include "app/base/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

namespace app::base {
namespace {

using namespace std::chrono_literals;

// Whether another thread could take `mutex` now (it gives it back at once).
bool FreeElsewhere(Mutex& mutex) {
  return std::async(std::launch::async,
                    [&mutex] {
                      if (!mutex.TryLock()) return false;
                      mutex.Unlock();
                      return true;
                    })
      .get();
}

TEST(MutexTest, LocksGiveTheMutexBackWhicheverWayTheyTookIt) {
  Mutex mutex;
  {
    MutexLock lock(mutex);
    EXPECT_FALSE(FreeElsewhere(mutex));
    lock.Unlock();
    EXPECT_TRUE(FreeElsewhere(mutex));
    lock.Lock();
    EXPECT_FALSE(FreeElsewhere(mutex));
  }
  EXPECT_TRUE(FreeElsewhere(mutex));

  if (!mutex.TryLock()) FAIL() << "a free mutex refused TryLock";
  {
    MutexLock adopted(mutex, std::adopt_lock);
    EXPECT_FALSE(FreeElsewhere(mutex));
  }
  EXPECT_TRUE(FreeElsewhere(mutex));
}

struct Flag {
  Mutex mutex;
  std::condition_variable changed;
  bool set GUARDED_BY(mutex) = false;
};

TEST(MutexTest, TimedWaitsAnswerWhetherTheirConditionHeld) {
  Flag flag;
  {
    MutexLock lock(flag.mutex);
    const auto set = [&flag]() REQUIRES(flag.mutex) { return flag.set; };
    EXPECT_FALSE(lock.WaitFor(flag.changed, 5ms, set));
    EXPECT_FALSE(lock.WaitUntil(flag.changed, std::chrono::steady_clock::now() + 5ms, set));
  }
  std::thread setter([&flag] {
    MutexLock lock(flag.mutex);
    flag.set = true;
    flag.changed.notify_all();
  });
  {
    MutexLock lock(flag.mutex);
    // Generous: a guard against hanging, not a measure of time.
    EXPECT_TRUE(
        lock.WaitFor(flag.changed, 60s, [&flag]() REQUIRES(flag.mutex) { return flag.set; }));
    EXPECT_TRUE(lock.WaitUntil(flag.changed, std::chrono::steady_clock::now() + 60s,
                               [&flag]() REQUIRES(flag.mutex) { return flag.set; }));
  }
  setter.join();
}

TEST(MutexTest, ReadersHoldASharedMutexTogether) {
  SharedMutex mutex;
  std::atomic<bool> second_in = false;
  std::thread second;
  {
    ReaderLock first(mutex);
    second = std::thread([&] {
      ReaderLock lock(mutex);
      second_in = true;
    });
    // With the first reader still holding it, the second gets in (or the wait gives up: a guard
    // against hanging, not a measure of time).
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!second_in && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    EXPECT_TRUE(second_in);
  }
  second.join();
}

}  // namespace
}  // namespace app::base
