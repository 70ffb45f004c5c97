// How the machine's cores are shared among the encoder children. Each child that starts takes a
// claim on a number of threads (given to OpenMP as OMP_NUM_THREADS by RunChild; an encoder with a
// thread flag of its own passes ThreadsNow()), so that the encoders running at once together ask
// for no more threads than there are cores. A compression declares itself before its first
// encoder starts (Expect), so that the first encoder of a batch does not take every core while
// the batch's other compressions are still on their way to their own encoders; alone, an encoder
// gets every core. A child never waits for a core: with none free it gets one thread.
// Thread-safety: every member may be called from any thread; claims and demands may be released
// on any thread.
#pragma once

#include "app/base/mutex.h"

namespace app::encoders {

class CoreShare {
 public:
  // Threads held by one running encoder; given back when destroyed.
  class Claim {
   public:
    Claim(Claim&& other) noexcept;
    Claim& operator=(Claim&&) = delete;
    Claim(const Claim&) = delete;
    ~Claim();
    unsigned Threads() const { return threads_; }

   private:
    friend class CoreShare;
    Claim(CoreShare* share, unsigned threads) : share_(share), threads_(threads) {}
    CoreShare* share_;
    unsigned threads_;
  };

  // One compression in flight, which will start encoders one after the other.
  class Demand {
   public:
    Demand(Demand&& other) noexcept;
    Demand& operator=(Demand&&) = delete;
    Demand(const Demand&) = delete;
    ~Demand();

   private:
    friend class CoreShare;
    explicit Demand(CoreShare* share) : share_(share) {}
    CoreShare* share_;
  };

  // `cores` below 1 counts as 1.
  explicit CoreShare(unsigned cores);
  CoreShare(const CoreShare&) = delete;
  CoreShare& operator=(const CoreShare&) = delete;

  // The threads one encoder starting now may use: the cores split evenly among the compressions
  // in flight (or the running encoders and this one, if more), and no more than the cores no
  // other encoder holds; at least 1.
  unsigned ThreadsNow() const;
  // Claims ThreadsNow() threads (or `fixed` when above 0: a thread count the user set) for an
  // encoder that starts now.
  Claim Take(unsigned fixed = 0);
  // Declares a compression in flight until the demand is destroyed.
  Demand Expect();

  unsigned Cores() const { return cores_; }
  // Threads claimed by running encoders now.
  unsigned Claimed() const;

 private:
  unsigned threadsLocked() const REQUIRES(mutex_);
  void release(unsigned threads) EXCLUDES(mutex_);
  void endDemand() EXCLUDES(mutex_);

  const unsigned cores_;
  mutable base::Mutex mutex_;
  unsigned claimed_ GUARDED_BY(mutex_) = 0;   // threads of the claims alive
  unsigned children_ GUARDED_BY(mutex_) = 0;  // claims alive
  unsigned expected_ GUARDED_BY(mutex_) = 0;  // demands alive
};

// The process's share, sized to base::os::UsableCpus() at first use.
CoreShare& EncoderCores();

}  // namespace app::encoders
