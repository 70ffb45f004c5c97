#include "app/base/stop_token.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

namespace app::base {
namespace {

TEST(StopTokenTest, EveryTokenOfTheSourceSeesTheOneRequestAndKeepsItAfterTheSourceIsGone) {
  EXPECT_FALSE(StopToken().stop_requested());

  auto source = std::make_unique<StopSource>();
  StopSource other;
  const StopToken before = source->get_token();
  EXPECT_FALSE(before.stop_requested());
  EXPECT_FALSE(source->stop_requested());

  EXPECT_TRUE(source->request_stop());
  EXPECT_FALSE(source->request_stop());  // only the first call makes the request
  const StopToken after = source->get_token();
  StopToken copy = before;
  EXPECT_TRUE(source->stop_requested());
  EXPECT_TRUE(before.stop_requested());
  EXPECT_TRUE(after.stop_requested());
  EXPECT_TRUE(copy.stop_requested());
  // Another source and a token of none are not touched.
  EXPECT_FALSE(other.get_token().stop_requested());
  EXPECT_FALSE(StopToken().stop_requested());

  source.reset();
  EXPECT_TRUE(before.stop_requested());
  copy = StopToken();
  EXPECT_FALSE(copy.stop_requested());
}

// Work on another thread polls its token: it sees the request, and what was written before it.
TEST(StopTokenTest, AWorkerThreadSeesTheRequestAndWhatWasWrittenBeforeIt) {
  StopSource source;
  std::optional<int> reason;  // plain memory, published by the request
  int seen = 0;
  std::thread worker([token = source.get_token(), &reason, &seen] {
    // Bounded, so that a request that never arrives fails the test instead of hanging it.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!token.stop_requested() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::yield();
    }
    if (token.stop_requested()) seen = reason.value_or(-1);
  });
  reason = 7;
  source.request_stop();
  worker.join();
  EXPECT_EQ(seen, 7);
}

}  // namespace
}  // namespace app::base
