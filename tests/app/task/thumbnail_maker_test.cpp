// The thumbnail pool: no more jobs at once than its threads, no more decodes at once than its
// memory budget allows (one larger than the whole budget still runs, alone), a full queue
// answered at once, and every way out of a job answered, so no caller waits for ever.
#include "app/task/thumbnail_maker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/image/codec/decode.h"
#include "support/img_test_support.h"

namespace app::task {
namespace {

using namespace std::chrono_literals;
using namespace test_support;
using image::thumbnail::OpenThumbnailSource;
using image::thumbnail::ThumbnailMemory;

// Waits until `done` holds (true) or a generous while has passed (false): a guard against
// hanging, not a measure of time.
bool Eventually(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Counts the jobs inside one step at once and the most there ever were; the step waits at a gate
// until the test opens it.
class Step {
 public:
  void Pass() {
    const int now = ++inside_;
    int seen = most_.load();
    while (now > seen && !most_.compare_exchange_weak(seen, now)) {
    }
    while (!open_) std::this_thread::sleep_for(1ms);
    --inside_;
  }
  void Open() { open_ = true; }
  int Inside() const { return inside_; }
  int Most() const { return most_; }

 private:
  std::atomic<int> inside_{0};
  std::atomic<int> most_{0};
  std::atomic<bool> open_{false};
};

class ThumbnailMakerTest : public testing::Test {
 protected:
  ThumbnailMakerTest() : png_(dir_.Put("picture.png", MakePNG(300, 200))) {}

  // A job for the test image whose open and store steps go through the given steps (or none).
  ThumbnailMaker::Job JobFor(Step* at_open, Step* at_store, std::string answer = "stored") {
    return {
        .open =
            [this, at_open] {
              if (at_open != nullptr) at_open->Pass();
              return OpenThumbnailSource(png_);
            },
        .store = [at_store, answer](std::span<const std::uint8_t> png) -> ThumbnailMaker::Result {
          if (at_store != nullptr) at_store->Pass();
          const auto decoded = image::codec::DecodeImage(png);
          if (!decoded || decoded->width != 120 || decoded->height != 80) {
            return std::unexpected(Error::New("not the thumbnail of the picture"));
          }
          return answer;
        }};
  }
  std::uint64_t MemoryOfOne() const { return ThumbnailMemory(*OpenThumbnailSource(png_)); }

  TempDir dir_;
  std::string png_;
};

TEST_F(ThumbnailMakerTest, RunsAsManyJobsAtOnceAsItHasThreads) {
  ThumbnailMaker maker({.threads = 3, .memory = kThumbnailMemoryBudget, .queue = 100});
  constexpr int kJobs = 10;
  Step open;
  std::vector<std::shared_future<ThumbnailMaker::Result>> results;
  for (int i = 0; i < kJobs; ++i) results.push_back(maker.Make(JobFor(&open, nullptr)));
  // Every job is accounted for: started and held at the gate, or waiting for a thread.
  const bool settled = Eventually([&] {
    return open.Inside() == static_cast<int>(maker.sizes().threads) &&
           maker.Waiting() == kJobs - maker.sizes().threads;
  });
  open.Open();
  EXPECT_TRUE(settled) << open.Inside() << " running, " << maker.Waiting() << " waiting";
  for (auto& result : results) EXPECT_EQ(result.get(), "stored");
  EXPECT_EQ(open.Most(), static_cast<int>(maker.sizes().threads));
}

TEST_F(ThumbnailMakerTest, DecodesWaitForTheirShareOfTheMemory) {
  // Room for one decode, not two: the others wait for it with their sources open.
  const std::uint64_t one = MemoryOfOne();
  ThumbnailMaker maker({.threads = 4, .memory = one + one / 2, .queue = 100});
  Step store;
  std::vector<std::shared_future<ThumbnailMaker::Result>> results;
  for (int i = 0; i < 4; ++i) results.push_back(maker.Make(JobFor(nullptr, &store)));
  const bool settled =
      Eventually([&] { return store.Inside() == 1 && maker.Memory().Waiting() == 3; });
  store.Open();
  EXPECT_TRUE(settled) << store.Inside() << " decoded, " << maker.Memory().Waiting()
                       << " waiting for memory";
  for (auto& result : results) EXPECT_EQ(result.get(), "stored");
  EXPECT_EQ(store.Most(), 1);
  EXPECT_EQ(maker.Memory().Held(), 0u);

  // A decode larger than the whole budget runs when it is alone.
  ThumbnailMaker small({.threads = 2, .memory = one / 2, .queue = 100});
  EXPECT_EQ(small.Make(JobFor(nullptr, nullptr)).get(), "stored");
}

TEST_F(ThumbnailMakerTest, FullQueueIsAnsweredAtOnce) {
  ThumbnailMaker maker({.threads = 1, .memory = kThumbnailMemoryBudget, .queue = 1});
  Step open;
  auto running = maker.Make(JobFor(&open, nullptr, "first"));
  ASSERT_TRUE(Eventually([&] { return open.Inside() == 1; }));
  auto queued = maker.Make(JobFor(nullptr, nullptr, "second"));
  auto refused = maker.Make(JobFor(nullptr, nullptr, "third"));
  ASSERT_EQ(refused.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(refused.get().error(), errorThumbnailsBusy);
  open.Open();
  EXPECT_EQ(running.get(), "first");
  EXPECT_EQ(queued.get(), "second");
}

TEST_F(ThumbnailMakerTest, EveryWayOutOfAJobIsAnswered) {
  ThumbnailMaker maker({.threads = 2, .memory = kThumbnailMemoryBudget, .queue = 10});
  const Error unreadable = Error::New("cannot open");
  bool stored = false;
  auto no_source =
      maker.Make({.open = [&]() -> std::expected<image::thumbnail::ThumbnailSource, Error> {
                    return std::unexpected(unreadable);
                  },
                  .store = [&](std::span<const std::uint8_t>) -> ThumbnailMaker::Result {
                    stored = true;
                    return "stored";
                  }});
  EXPECT_EQ(no_source.get().error(), unreadable);
  EXPECT_FALSE(stored) << "nothing is stored for a failed job";

  ThumbnailMaker::Job throws = JobFor(nullptr, nullptr);
  throws.store = [](std::span<const std::uint8_t>) -> ThumbnailMaker::Result {
    throw std::runtime_error("disk on fire");
  };
  auto thrown = maker.Make(std::move(throws));
  ASSERT_EQ(thrown.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(ErrorText(thrown.get()), "thumbnail: disk on fire");
}

}  // namespace
}  // namespace app::task
