#include "app/web/rpc/call_context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace app::web::rpc {
namespace {

using namespace std::chrono_literals;

TEST(CallContextTest, CancelRunsEachCallbackOnceAndKeepsTheFirstReason) {
  CallContext context;
  int before = 0;
  context.OnCancel([&] { ++before; });
  EXPECT_FALSE(context.StopToken().stop_requested());
  context.Cancel(CancelReason::kDeadline);
  context.Cancel(CancelReason::kClientGone);
  EXPECT_EQ(before, 1);
  EXPECT_EQ(context.Reason(), CancelReason::kDeadline);
  EXPECT_TRUE(context.StopToken().stop_requested());
  // Registered after the end: runs at once.
  int after = 0;
  context.OnCancel([&] { ++after; });
  EXPECT_EQ(after, 1);
}

// A callback may register another or look at the context: none runs under the context's lock.
TEST(CallContextTest, CallbacksRunWithoutTheLockAndWakeWaiters) {
  CallContext context;
  bool nested = false;
  context.OnCancel([&] {
    EXPECT_TRUE(context.IsCancelled());
    context.OnCancel([&] { nested = true; });
  });
  std::thread waiter([&] { context.Wait(); });
  EXPECT_FALSE(context.WaitFor(1ms));
  context.Cancel();
  waiter.join();
  EXPECT_TRUE(nested);
  EXPECT_TRUE(context.WaitFor(0ms));
}

}  // namespace
}  // namespace app::web::rpc
