#include "platform/runtime.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace mirovane::platform {
namespace {

using namespace std::chrono_literals;

// Two tasks posted in a row to a pool with one idle thread: the first waits until the
// second has started, which it only does on a thread of its own.
TEST(BlockingPool, TwoTasksPostedInARowRunAtOnce) {
  Runtime rt(1);
  for (int round = 0; round < 5; ++round) {
    std::promise<void> warmed;
    rt.spawn_blocking([&] { warmed.set_value(); });
    warmed.get_future().wait();
    // Lets the warm-up thread go back to waiting, so it is the one idle thread.
    std::this_thread::sleep_for(20ms);

    auto second_started = std::make_shared<std::promise<void>>();
    auto first_saw = std::make_shared<std::promise<bool>>();
    rt.spawn_blocking([second = second_started->get_future().share(), first_saw] {
      first_saw->set_value(second.wait_for(5s) == std::future_status::ready);
    });
    rt.spawn_blocking([second_started] { second_started->set_value(); });
    EXPECT_TRUE(first_saw->get_future().get()) << "round " << round << ": the second task waited behind the first";
  }
}

TEST(CancelToken, NoGuardedStepRunsOnceCancelAndWaitHasReturned) {
  CancelToken token;
  std::promise<void> entered, release;
  auto release_f = release.get_future().share();
  std::thread step([&] {
    token.run_unless_cancelled([&] {
      entered.set_value();
      release_f.wait();
    });
  });
  entered.get_future().wait();
  // The step in progress holds the waiter back, within the bound.
  EXPECT_FALSE(token.cancel_and_wait(50ms));
  release.set_value();
  EXPECT_TRUE(token.cancel_and_wait(5s));
  step.join();
  bool ran = false;
  EXPECT_FALSE(token.run_unless_cancelled([&] { ran = true; }));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace mirovane::platform
