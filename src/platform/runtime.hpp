// The asynchronous runtime: one worker per processor core for short tasks and the
// network sessions, and a separate, growing pool for work that blocks (HTTP requests,
// the microphone test), so blocking calls never starve the workers. A pool thread idle
// for a while ends and is joined, so its stack is given back.
//
// A thread that cannot be started ends nothing else: the runtime keeps the workers that
// did start, and a blocking task whose thread cannot start is dropped unrun and reported.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/result.hpp"

namespace mirovane::platform {

using Task = std::function<void()>;

// Runs `t` on the calling thread; what it throws is logged as a failed background task,
// so that one failing task ends no thread that serves others.
void run_guarded(const Task& t);

// Shared cancellation flag of one task; waits end early when it is set.
class CancelToken {
 public:
  CancelToken();
  bool cancelled() const;
  void cancel() const;
  // Sleeps up to `d`; true when cancelled (at once or during the wait).
  bool wait_for(std::chrono::steady_clock::duration d) const;
  // Runs `step` unless cancelled, and answers whether it ran. A step is never cut short,
  // but once cancel_and_wait has returned true no step runs any more.
  bool run_unless_cancelled(const std::function<void()>& step) const;
  // Cancels, then waits up to `d` for a step in progress to end; false on time-out.
  bool cancel_and_wait(std::chrono::steady_clock::duration d) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Handle of a spawned task: abort asks it to stop at its next cancellation point.
class TaskHandle {
 public:
  TaskHandle() = default;
  void abort() const;
  // Aborts, then waits up to `d` for a step the task runs through run_unless_cancelled.
  bool abort_and_wait(std::chrono::steady_clock::duration d) const;
  bool is_finished() const;
  // Waits until the task has ended; false on time-out.
  bool join_for(std::chrono::steady_clock::duration d) const;
  const CancelToken& token() const { return token_; }

 private:
  friend class Runtime;
  struct Done;
  CancelToken token_;
  std::shared_ptr<Done> done_;
};

class Runtime {
 public:
  // `workers` 0: one per core. Throws std::system_error only when not one worker starts.
  explicit Runtime(unsigned workers = 0, std::chrono::milliseconds blocking_idle = std::chrono::seconds(30));
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  unsigned workers() const;
  // Short work on a worker.
  void spawn(Task task);
  // Work that blocks, on a thread outside the workers. False when no thread could take
  // it (none could start, or the runtime is being destroyed): then it never runs; true,
  // and it runs exactly once.
  bool spawn_blocking(Task task);
  // Blocking work with a cancellation token and a handle; the error "failed to spawn
  // thread" when no thread could take it (it never runs).
  Result<TaskHandle> spawn_task(std::function<void(const CancelToken&)> task);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirovane::platform
