// The shared budget: what is held together never passes the limit, requests are served in the
// order they came, and one larger than the whole budget runs alone instead of never.
#include "app/base/budget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace app::base {
namespace {

using namespace std::chrono_literals;

// Waits until `done` holds (true) or a generous while has passed (false): a guard against
// hanging, not a measure of time.
bool Eventually(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(BudgetTest, HoldsTogetherNeverPassTheLimit) {
  constexpr std::uint64_t kLimit = 100;
  Budget budget(kLimit);
  std::atomic<std::uint64_t> in_use{0};
  std::atomic<std::uint64_t> most{0};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(t);
      for (int i = 0; i < 300; ++i) {
        const std::uint64_t units = 1 + random() % kLimit;
        const Budget::Hold hold = budget.Acquire(units);
        const std::uint64_t now = in_use += units;
        std::uint64_t seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::yield();
        in_use -= units;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(most.load(), kLimit);
  EXPECT_EQ(budget.Held(), 0u);
  EXPECT_EQ(budget.Waiting(), 0u);
}

TEST(BudgetTest, RequestLargerThanTheBudgetRunsAloneOnceNothingIsHeld) {
  Budget budget(10);
  std::optional<Budget::Hold> small = budget.Acquire(4);
  auto large = std::async(std::launch::async, [&] { return budget.Acquire(25); });
  ASSERT_TRUE(Eventually([&] { return budget.Waiting() == 1; }));
  EXPECT_EQ(budget.Held(), 4u);
  small.reset();
  Budget::Hold held = large.get();
  EXPECT_EQ(budget.Held(), 25u);
  // While it runs nothing else does, however small.
  auto tiny = std::async(std::launch::async, [&] { return budget.Acquire(1); });
  ASSERT_TRUE(Eventually([&] { return budget.Waiting() == 1; }));
  EXPECT_EQ(budget.Held(), 25u);
  { Budget::Hold done = std::move(held); }
  EXPECT_EQ(tiny.get().Units(), 1u);
}

TEST(BudgetTest, RequestsAreServedInTheOrderTheyCame) {
  Budget budget(10);
  std::optional<Budget::Hold> first = budget.Acquire(8);
  auto large = std::async(std::launch::async, [&] { return budget.Acquire(5); });
  ASSERT_TRUE(Eventually([&] { return budget.Waiting() == 1; }));
  // Would fit beside the first, but comes after a request that does not: it waits too.
  auto small = std::async(std::launch::async, [&] { return budget.Acquire(1); });
  ASSERT_TRUE(Eventually([&] { return budget.Waiting() == 2; }));
  EXPECT_EQ(budget.Held(), 8u);
  first.reset();
  const Budget::Hold a = large.get();
  const Budget::Hold b = small.get();
  EXPECT_EQ(budget.Held(), 6u);
  EXPECT_EQ(budget.Waiting(), 0u);
}

}  // namespace
}  // namespace app::base
