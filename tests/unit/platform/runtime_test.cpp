#include "platform/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "support/environment.hpp"
#include "support/thread_starts.hpp"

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

// This process's thread count and mapped memory, from /proc/self/status.
struct ProcessFigures {
  long threads = 0;
  long vm_kib = 0;
};
ProcessFigures process_figures() {
  ProcessFigures f;
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) f.threads = std::stol(line.substr(8));
    if (line.rfind("VmSize:", 0) == 0) f.vm_kib = std::stol(line.substr(7));
  }
  return f;
}

// Runs `n` blocking tasks at once, each on a thread of its own (none ends before all
// have started), and waits for all of them.
void burst(Runtime& rt, int n) {
  std::mutex m;
  std::condition_variable cv;
  int started = 0, ended = 0;
  for (int i = 0; i < n; ++i)
    rt.spawn_blocking([&] {
      std::unique_lock l(m);
      ++started;
      cv.notify_all();
      cv.wait(l, [&] { return started == n; });
      ++ended;
      cv.notify_all();
    });
  std::unique_lock l(m);
  ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return ended == n; })) << started << " of " << n << " started";
}

bool threads_back_to(long threads, std::chrono::seconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (process_figures().threads > threads) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Each burst of 16 blocking tasks maps 16 thread stacks (8 MiB each by default); once the
// threads have idled out they are joined and the stacks unmapped. The first burst sets
// up what stays for good (the allocator's arenas, the C library's cache of stacks).
TEST(BlockingPool, ThreadsThatIdleOutAreJoinedAndTheirStacksFreed) {
  Runtime rt(1, 100ms);
  const long threads = process_figures().threads;
  burst(rt, 16);
  ASSERT_TRUE(threads_back_to(threads));
  const auto settled = process_figures();
  for (int round = 0; round < 4; ++round) {
    burst(rt, 16);
    ASSERT_TRUE(threads_back_to(threads)) << "round " << round << ": " << process_figures().threads << " threads";
  }
  const auto after = process_figures();
  std::cout << "[ measured ] " << threads << " threads before and " << after.threads << " after; VmSize "
            << settled.vm_kib << " kB after the first burst, " << after.vm_kib << " kB after four more\n";
  EXPECT_EQ(after.threads, threads);
  // Four bursts kept would be 512 MiB more; one thread's stack may wait for the next comer.
  EXPECT_LT(after.vm_kib - settled.vm_kib, 32 * 1024) << "VmSize " << settled.vm_kib << " kB, then " << after.vm_kib
                                                       << " kB";
}

TEST(Runtime, WorkersThatCannotStartLeaveTheOthersServing) {
  std::optional<Runtime> rt;
  {
    test::RefusedThreadStarts refused(2);
    rt.emplace(4);
    EXPECT_EQ(refused.refused(), 1);
  }
  EXPECT_EQ(rt->workers(), 2u);
  std::promise<void> ran;
  rt->spawn([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
}

// A task whose thread cannot start is refused and never runs, not even once a later task
// has a thread again.
TEST(BlockingPool, ATaskWithoutAThreadIsRefusedAndNeverRuns) {
  Runtime rt(1);
  std::atomic<int> ran{0};
  {
    test::RefusedThreadStarts refused;
    EXPECT_FALSE(rt.spawn_blocking([&] { ++ran; }));
    auto task = rt.spawn_task([&](const CancelToken&) { ++ran; });
    ASSERT_FALSE(task);
    EXPECT_EQ(task.error().message, "failed to spawn thread");
  }
  std::promise<void> later;
  EXPECT_TRUE(rt.spawn_blocking([&] { later.set_value(); }));
  later.get_future().wait();
  // The same thread, idle now, takes the next task: whatever was still queued goes first.
  std::promise<void> last;
  EXPECT_TRUE(rt.spawn_blocking([&] { last.set_value(); }));
  last.get_future().wait();
  EXPECT_EQ(ran.load(), 0);
}

// A task still running while the runtime is destroyed hands more work to the pool, as a
// streaming task's end hands over its keyboard: until the pool stops, each post is taken
// and runs; from then on each is refused, since nobody would join a thread started then.
TEST(BlockingPool, APostWhileThePoolStopsIsRefusedAndWhatWasTakenRuns) {
  std::optional<Runtime> rt(std::in_place, 1);
  std::atomic<int> taken{0}, ran{0};
  std::atomic<bool> refused{false};
  std::promise<void> posting;
  rt->spawn_blocking([&, &pool = *rt] {
    posting.set_value();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!pool.spawn_blocking([&] { ++ran; })) {
        refused = true;
        return;
      }
      ++taken;
      std::this_thread::sleep_for(1ms);
    }
  });
  posting.get_future().wait();
  ASSERT_TRUE(test::wait_until([&] { return taken >= 3; }));
  rt.reset();
  EXPECT_TRUE(refused) << "the pool never refused a post during its teardown";
  EXPECT_GE(taken.load(), 3);
  EXPECT_EQ(ran.load(), taken.load());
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
