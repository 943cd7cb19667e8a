/*
 * Passes jobs from the posting threads to one loop thread through a queue guarded by m_, with cv_
 * waking the loop. Without a thread, post runs each job itself under inline_m_. Jobs run outside
 * m_, so a job may call post or idle without deadlock.
 */
#include "platform/serial_worker.hpp"

#include <system_error>

#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace mirovane::platform {
namespace {
const log::Logger worker_log{"mirovane_client_lib"};
}  // namespace

SerialWorker::SerialWorker() {
  try {
    // Started in the body, once the members that loop() uses have been constructed.
    thread_ = std::thread([this] { loop(); });
  } catch (const std::system_error& e) {
    worker_log.error("A worker thread could not start, its jobs run where they are handed over: {}", e.what());
    threadless_ = true;
  }
}

SerialWorker::~SerialWorker() { stop(); }

void SerialWorker::post(Job job) {
  {
    std::scoped_lock l(m_);
    if (stopping_) return;
    if (!threadless_) {
      jobs_.push_back(std::move(job));
      cv_.notify_one();
      return;
    }
  }
  std::scoped_lock one(inline_m_);
  run_guarded(job);
}

bool SerialWorker::idle() {
  std::scoped_lock l(m_);
  return jobs_.empty() && !running_;
}

void SerialWorker::stop() {
  {
    std::scoped_lock l(m_);
    stopping_ = true;
    jobs_.clear();
  }
  cv_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void SerialWorker::loop() {
  for (;;) {
    Job job;
    {
      std::unique_lock l(m_);
      cv_.wait(l, [&] { return stopping_ || !jobs_.empty(); });
      // Tested before the queue is read, so no further job starts once a stop is requested.
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      running_ = true;
    }
    run_guarded(job);
    std::scoped_lock l(m_);
    running_ = false;
  }
}

}  // namespace mirovane::platform
