#include "platform/serial_worker.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/environment.hpp"
#include "support/thread_starts.hpp"

namespace mirovane::platform {
namespace {

struct SeenJobs {
  std::mutex m;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  void note(int n) {
    std::scoped_lock l(m);
    order.push_back(n);
    threads.push_back(std::this_thread::get_id());
  }
};

// Jobs handed over from several threads run one at a time in the order handed over, off
// the callers' threads; one that throws ends nothing.
TEST(SerialWorker, RunsJobsInOrderOnItsThread) {
  SerialWorker worker;
  SeenJobs seen;
  worker.post([&] { seen.note(1); });
  std::thread([&] {
    worker.post([] { throw std::runtime_error("a broken job"); });
    worker.post([&] { seen.note(2); });
  }).join();
  worker.post([&] { seen.note(3); });
  ASSERT_TRUE(test::wait_until([&] { return worker.idle(); }));
  std::scoped_lock l(seen.m);
  EXPECT_EQ(seen.order, (std::vector<int>{1, 2, 3}));
  EXPECT_NE(seen.threads[0], std::this_thread::get_id());
  EXPECT_EQ(seen.threads[0], seen.threads[2]);
}

// No thread could start: jobs run on the thread that hands them over, still in order;
// after stop nothing runs.
TEST(SerialWorker, WithoutAThreadRunsJobsWhereTheyAreHandedOver) {
  std::optional<SerialWorker> worker;
  {
    test::RefusedThreadStarts refused;
    worker.emplace();
    EXPECT_EQ(refused.refused(), 1);
  }
  SeenJobs seen;
  worker->post([&] { seen.note(1); });
  worker->post([&] { seen.note(2); });
  worker->stop();
  worker->post([&] { seen.note(3); });
  EXPECT_EQ(seen.order, (std::vector<int>{1, 2}));
  EXPECT_EQ(seen.threads[0], std::this_thread::get_id());
}

}  // namespace
}  // namespace mirovane::platform
