#include "platform/runtime.hpp"

#include <deque>
#include <iterator>
#include <list>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "platform/log.hpp"

namespace mirovane::platform {
namespace {
const log::Logger runtime_log{"mirovane_client_lib"};
}  // namespace

void run_guarded(const Task& t) {
  try {
    t();
  } catch (const std::exception& e) {
    runtime_log.error("A background task failed: {}", e.what());
  } catch (...) {
    runtime_log.error("A background task failed");
  }
}

struct CancelToken::State {
  mutable std::mutex m;
  mutable std::condition_variable cv;
  std::atomic<bool> cancelled{false};
  // Held through each guarded step; recursive so a step may guard a step of its own.
  mutable std::recursive_timed_mutex step;
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}
bool CancelToken::cancelled() const { return state_->cancelled.load(); }
void CancelToken::cancel() const {
  {
    std::scoped_lock l(state_->m);
    state_->cancelled = true;
  }
  state_->cv.notify_all();
}
bool CancelToken::wait_for(std::chrono::steady_clock::duration d) const {
  std::unique_lock l(state_->m);
  return state_->cv.wait_for(l, d, [&] { return state_->cancelled.load(); });
}

bool CancelToken::run_unless_cancelled(const std::function<void()>& step) const {
  std::scoped_lock l(state_->step);
  if (state_->cancelled.load()) return false;
  step();
  return true;
}
bool CancelToken::cancel_and_wait(std::chrono::steady_clock::duration d) const {
  cancel();
  std::unique_lock l(state_->step, d);
  return l.owns_lock();
}

struct TaskHandle::Done {
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;
};

void TaskHandle::abort() const { token_.cancel(); }
bool TaskHandle::abort_and_wait(std::chrono::steady_clock::duration d) const { return token_.cancel_and_wait(d); }
bool TaskHandle::is_finished() const {
  if (!done_) return true;
  std::scoped_lock l(done_->m);
  return done_->finished;
}
bool TaskHandle::join_for(std::chrono::steady_clock::duration d) const {
  if (!done_) return true;
  std::unique_lock l(done_->m);
  return done_->cv.wait_for(l, d, [&] { return done_->finished; });
}

// Threads for blocking work: started on demand, ended after `idle` without work.
class BlockingPool {
 public:
  explicit BlockingPool(std::chrono::milliseconds idle) : idle_for_(idle) {}
  ~BlockingPool() {
    std::list<std::thread> all;
    {
      std::scoped_lock l(m_);
      stopping_ = true;
      all.splice(all.end(), threads_);
      all.splice(all.end(), retired_);
    }
    cv_.notify_all();
    for (auto& t : all) t.join();
  }

  bool post(Task t) {
    std::scoped_lock l(m_);
    // The threads are being joined: one started now would be joined by nobody.
    if (stopping_) return false;
    join_retired();
    queue_.push_back(std::move(t));
    // A woken thread stays counted as idle until it has the lock again, so the idle
    // count alone would hand two tasks posted in a row to one thread: the second would
    // wait behind the first. Every queued task needs an idle thread of its own.
    if (queue_.size() <= idle_) {
      cv_.notify_one();
      return true;
    }
    try {
      threads_.emplace_back();
      auto self = std::prev(threads_.end());
      *self = std::thread([this, self] { loop(self); });
    } catch (const std::system_error&) {
      // Nobody is there to run it: it leaves the queue now, or it would run later after
      // all, against what the caller was told.
      threads_.pop_back();
      queue_.pop_back();
      return false;
    }
    return true;
  }

 private:
  using Slot = std::list<std::thread>::iterator;

  // An ended thread is joined by the next one to come by, so its stack is unmapped.
  void join_retired() {
    for (auto& t : retired_) t.join();
    retired_.clear();
  }

  void loop(Slot self) {
    std::unique_lock l(m_);
    for (;;) {
      ++idle_;
      bool got = cv_.wait_for(l, idle_for_, [&] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (queue_.empty()) {
        if (stopping_) return;
        if (got) continue;
        // Idle too long: hand the own handle to the next comer to join.
        join_retired();
        retired_.splice(retired_.end(), threads_, self);
        return;
      }
      Task t = std::move(queue_.front());
      queue_.pop_front();
      l.unlock();
      run_guarded(t);
      t = nullptr;  // what the task holds goes before the pool's lock is taken again
      l.lock();
    }
  }

  const std::chrono::milliseconds idle_for_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
  std::list<std::thread> threads_;  // running, busy or idle
  std::list<std::thread> retired_;  // ended after idling, not joined yet
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

struct Runtime::Impl {
  explicit Impl(std::chrono::milliseconds blocking_idle) : blocking(blocking_idle) {}
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> threads;
  BlockingPool blocking;
};

Runtime::Runtime(unsigned workers, std::chrono::milliseconds blocking_idle)
    : impl_(std::make_unique<Impl>(blocking_idle)) {
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  impl_->threads.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    try {
      impl_->threads.emplace_back([this] {
        for (;;) {
          try {
            impl_->io.run();
            return;
          } catch (const std::exception& e) {
            runtime_log.error("A runtime task failed: {}", e.what());
          }
        }
      });
    } catch (const std::system_error&) {
      // The workers that did start serve all the same; without any nothing would run.
      if (impl_->threads.empty()) throw;
      break;
    }
  }
}

Runtime::~Runtime() {
  impl_->guard.reset();
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
}

unsigned Runtime::workers() const { return static_cast<unsigned>(impl_->threads.size()); }

void Runtime::spawn(Task task) {
  boost::asio::post(impl_->io, [t = std::move(task)] { run_guarded(t); });
}

bool Runtime::spawn_blocking(Task task) { return impl_->blocking.post(std::move(task)); }

Result<TaskHandle> Runtime::spawn_task(std::function<void(const CancelToken&)> task) {
  TaskHandle h;
  h.done_ = std::make_shared<TaskHandle::Done>();
  bool posted = impl_->blocking.post([task = std::move(task), token = h.token_, done = h.done_] {
    run_guarded([&] { task(token); });
    {
      std::scoped_lock l(done->m);
      done->finished = true;
    }
    done->cv.notify_all();
  });
  if (!posted) return fail("failed to spawn thread");
  return h;
}

}  // namespace mirovane::platform
