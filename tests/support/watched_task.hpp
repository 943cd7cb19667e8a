// A task on a thread of its own whose waits a test can see. A test that must act exactly
// while the task waits for a lock or for another thread's result (a mutex, a condition
// variable, a future) waits for that, instead of sleeping and hoping the task got there.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>

#include "support/environment.hpp"

namespace mirovane::test {

// The calling thread's id as the kernel knows it.
int kernel_thread_id();
// Whether thread `tid` of this process sleeps in the kernel's wait for a lock or a result
// (the futex call), as /proc shows it.
bool waits_in_kernel(int tid);

template <class T>
class WatchedTask {
 public:
  explicit WatchedTask(std::function<T()> task)
      : result_(std::async(std::launch::async, [this, task = std::move(task)] {
          tid_ = kernel_thread_id();
          return task();
        })) {}

  // Waits until the task waits for a lock or for another thread's result; false when the
  // time is up first.
  bool wait_until_blocked(std::chrono::milliseconds timeout = kPatience) {
    return wait_until([&] { return tid_ != 0 && waits_in_kernel(tid_); }, timeout);
  }
  T get() { return result_.get(); }

 private:
  std::atomic<int> tid_{0};  // before the thread that sets it
  std::future<T> result_;
};

}  // namespace mirovane::test
