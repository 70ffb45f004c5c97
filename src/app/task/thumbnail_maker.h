// The pool first thumbnails are made on: as many at once as there are cores, with a budget on the
// memory their decodes hold (file bytes and decoded pixels, ThumbnailMemory), so that many huge
// images asked for at once cannot exhaust memory. A job opens the image it shows, waits for its
// share of the budget, makes the thumbnail, stores the PNG and hands the stored file's path (or
// the failure) to whoever waits on it. No job takes a lock of a record or of a compression.
// Thread-safety: every member may be called from any thread. The destructor waits for the jobs
// queued and running.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <span>
#include <string>

#include "app/base/budget.h"
#include "app/base/error.h"
#include "app/base/work_pool.h"
#include "app/image/thumbnail/thumbnail.h"

namespace app::task {

// The memory the decodes of thumbnails may hold at once: room for several of the largest images
// that get a thumbnail (25 MP held whole) beside many photos.
inline constexpr std::uint64_t kThumbnailMemoryBudget = std::uint64_t{768} << 20;
// Jobs that may wait for a thread; more are refused with errorThumbnailsBusy.
inline constexpr std::size_t kThumbnailQueue = 4096;

// "too many thumbnails waiting": the queue is full.
extern const Error errorThumbnailsBusy;

class ThumbnailMaker {
 public:
  struct Sizes {
    std::size_t threads = 1;
    std::uint64_t memory = kThumbnailMemoryBudget;
    std::size_t queue = kThumbnailQueue;
  };
  // base::os::UsableCpus() threads, kThumbnailMemoryBudget, kThumbnailQueue.
  static Sizes ForThisMachine();

  using Result = std::expected<std::string, Error>;
  struct Job {
    // Opens the image the thumbnail is to show (on the pool thread, when the job starts).
    std::function<std::expected<image::thumbnail::ThumbnailSource, Error>()> open;
    // Keeps the thumbnail's PNG bytes and says where they are.
    std::function<Result(std::span<const std::uint8_t> png)> store;
  };

  explicit ThumbnailMaker(Sizes sizes);
  ThumbnailMaker(const ThumbnailMaker&) = delete;
  ThumbnailMaker& operator=(const ThumbnailMaker&) = delete;

  // Queues `job`; the future gets what its store returned, or the first failure on the way
  // (errorThumbnailsBusy at once when the queue is full).
  std::shared_future<Result> Make(Job job);

  const Sizes& sizes() const { return sizes_; }
  // Jobs queued and not yet started.
  std::size_t Waiting() const { return pool_.Queued(); }
  // The budget the jobs' decodes take their memory from.
  const base::Budget& Memory() const { return memory_; }

 private:
  Result run(const Job& job);

  const Sizes sizes_;
  base::Budget memory_;
  base::WorkPool pool_;  // last: it ends first, waiting for its jobs
};

// The process's pool, sized ForThisMachine() at first use.
ThumbnailMaker& Thumbnails();

}  // namespace app::task
