// Compiled by the CTest test thread_safety_annotations (cmake/thread_safety.cmake) with clang and
// -Wthread-safety -Werror=thread-safety: with PROBE_CASE 0 every access below holds its lock and
// the file must compile; each other PROBE_CASE adds one fault, which the compile must refuse with
// the message after its "expect:".
#include <condition_variable>

#include "app/base/mutex.h"

namespace {

using app::base::Mutex;
using app::base::MutexLock;
using app::base::ReaderLock;
using app::base::SharedMutex;
using app::base::WriterLock;

class Counter {
 public:
  void Add() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    addLocked();
    changed_.notify_all();
  }
  void WaitForOne() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    lock.Wait(changed_, [this]() REQUIRES(mutex_) { return count_ > 0; });
    while (count_ == 0) lock.Wait(changed_);
    lock.Unlock();
    lock.Lock();
    --count_;
  }
  bool TryAdd() EXCLUDES(mutex_) {
    if (!mutex_.TryLock()) return false;
    MutexLock lock(mutex_, std::adopt_lock);
    addLocked();
    return true;
  }
  int Read() const {
    ReaderLock lock(tableMutex_);
    return table_;
  }
  void Write(int value) {
    WriterLock lock(tableMutex_);
    table_ = value;
  }

// A guarded member read without its lock.
// expect: reading variable 'count_' requires holding mutex 'mutex_'
#if PROBE_CASE == 1
  int Peek() const { return count_; }
// A guarded member written under a shared hold.
// expect: writing variable 'table_' requires holding mutex 'tableMutex_' exclusively
#elif PROBE_CASE == 2
  void Overwrite(int value) {
    ReaderLock lock(tableMutex_);
    table_ = value;
  }
// A helper that needs the lock called without it.
// expect: calling function 'addLocked' requires holding mutex 'mutex_' exclusively
#elif PROBE_CASE == 3
  void AddUnlocked() { addLocked(); }
// A guarded member read after the lock was given up.
// expect: reading variable 'count_' requires holding mutex 'mutex_'
#elif PROBE_CASE == 4
  int ReadAfterUnlock() {
    MutexLock lock(mutex_);
    lock.Unlock();
    return count_;
  }
// A function that takes the lock called while holding it.
// expect: cannot call function 'Add' while mutex 'mutex_' is held
#elif PROBE_CASE == 5
  void AddTwice() {
    MutexLock lock(mutex_);
    Add();
  }
// A wait predicate that reads guarded members without saying so.
// expect: reading variable 'count_' requires holding mutex 'mutex_'
#elif PROBE_CASE == 6
  void WaitUnannotated() {
    MutexLock lock(mutex_);
    lock.Wait(changed_, [this] { return count_ > 0; });
  }
#endif

 private:
  void addLocked() REQUIRES(mutex_) { ++count_; }

  mutable Mutex mutex_;
  std::condition_variable changed_;
  int count_ GUARDED_BY(mutex_) = 0;
  mutable SharedMutex tableMutex_;
  int table_ GUARDED_BY(tableMutex_) = 0;
};

}  // namespace

void ThreadSafetyProbe() {
  Counter counter;
  counter.Add();
  counter.WaitForOne();
  counter.TryAdd();
  counter.Write(counter.Read() + 1);
}
