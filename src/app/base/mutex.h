// Mutexes that clang's thread-safety analysis knows: `Mutex` and `SharedMutex` wrap the standard
// ones as capabilities, `MutexLock`, `WriterLock` and `ReaderLock` hold them for a scope, and the
// attribute macros say what a lock guards (GUARDED_BY on a member) and what a function expects
// held (REQUIRES) or not held (EXCLUDES). With -Wthread-safety (the clang builds) an access to a
// guarded member without its lock, or a call of a REQUIRES function without it, stops the build;
// with other compilers the macros expand to nothing and the types are thin wrappers.
// Thread-safety: the mutexes are what they wrap; a lock object belongs to the thread that made it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <utility>

#if defined(__clang__)
#define THREAD_ANNOTATION(x) __attribute__((x))
#else
#define THREAD_ANNOTATION(x)
#endif

// On a class: its objects are locks ("mutex"). On a class of scoped locks: they hold one.
#define CAPABILITY(x) THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY THREAD_ANNOTATION(scoped_lockable)
// On a member: read or written only with the lock held (a shared hold suffices for reading).
#define GUARDED_BY(x) THREAD_ANNOTATION(guarded_by(x))
// On a pointer member: what it points to is guarded by the lock.
#define PT_GUARDED_BY(x) THREAD_ANNOTATION(pt_guarded_by(x))
// On a function: the caller holds the locks (exclusively, or at least shared).
#define REQUIRES(...) THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// On a function: the caller does not hold the locks (the function takes them itself).
#define EXCLUDES(...) THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function: it takes, gives back, or tries to take the locks (`this` when none is named).
#define ACQUIRE(...) THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// On a function: from its call on, the analysis takes the lock as held. For invariants it cannot
// see, such as "whoever holds A may read what B guards, since every writer holds both".
#define ASSERT_CAPABILITY(x) THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) THREAD_ANNOTATION(assert_shared_capability(x))
// On a function: returns a reference to the lock named.
#define RETURN_CAPABILITY(x) THREAD_ANNOTATION(lock_returned(x))
// On a function that the analysis cannot follow; say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS THREAD_ANNOTATION(no_thread_safety_analysis)

namespace app::base {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mutex_.lock(); }
  void Unlock() RELEASE() { mutex_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds a Mutex from construction to destruction (or to Unlock), and waits on condition
// variables with it. A wait gives the mutex up while it sleeps and holds it again when it
// returns, so to the analysis the lock is held throughout. A predicate that reads guarded members
// says so: `[this]() REQUIRES(mutex_) { return !queue_.empty(); }` (std::condition_variable calls
// it with the lock held).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  // Takes over a mutex the caller holds already (after `if (mutex.TryLock())`, say).
  MutexLock(Mutex& mutex, std::adopt_lock_t) REQUIRES(mutex)
      : lock_(mutex.mutex_, std::adopt_lock) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Gives the mutex up before the end of the scope, and takes it again.
  void Unlock() RELEASE() { lock_.unlock(); }
  void Lock() ACQUIRE() { lock_.lock(); }

  // Sleeps until notified (or woken spuriously).
  void Wait(std::condition_variable& cv) { cv.wait(lock_); }
  // Sleeps until `done()` holds.
  template <class Predicate>
  void Wait(std::condition_variable& cv, Predicate done) {
    cv.wait(lock_, std::move(done));
  }
  // Sleeps until notified (or woken spuriously) or until `deadline`.
  template <class Clock, class Duration>
  void WaitUntil(std::condition_variable& cv,
                 const std::chrono::time_point<Clock, Duration>& deadline) {
    cv.wait_until(lock_, deadline);
  }
  // Sleeps until `done()` holds or `deadline` has passed; returns `done()`.
  template <class Clock, class Duration, class Predicate>
  bool WaitUntil(std::condition_variable& cv,
                 const std::chrono::time_point<Clock, Duration>& deadline, Predicate done) {
    return cv.wait_until(lock_, deadline, std::move(done));
  }
  // Sleeps until notified (or woken spuriously) or for `timeout`.
  template <class Rep, class Period>
  void WaitFor(std::condition_variable& cv, const std::chrono::duration<Rep, Period>& timeout) {
    cv.wait_for(lock_, timeout);
  }
  // Sleeps until `done()` holds or `timeout` has passed; returns `done()`.
  template <class Rep, class Period, class Predicate>
  bool WaitFor(std::condition_variable& cv, const std::chrono::duration<Rep, Period>& timeout,
               Predicate done) {
    return cv.wait_for(lock_, timeout, std::move(done));
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

// A mutex of many readers or one writer.
class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() ACQUIRE() { mutex_.lock(); }
  void Unlock() RELEASE() { mutex_.unlock(); }
  void LockShared() ACQUIRE_SHARED() { mutex_.lock_shared(); }
  void UnlockShared() RELEASE_SHARED() { mutex_.unlock_shared(); }

 private:
  std::shared_mutex mutex_;
};

// Holds a SharedMutex exclusively for a scope.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~WriterLock() RELEASE() { mutex_.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mutex_;
};

// Holds a SharedMutex shared for a scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mutex) ACQUIRE_SHARED(mutex) : mutex_(mutex) {
    mutex_.LockShared();
  }
  ~ReaderLock() RELEASE() { mutex_.UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mutex_;
};

}  // namespace app::base
