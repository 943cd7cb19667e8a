// One thread that runs the jobs handed to it one at a time, in the order they were handed
// over, so that whoever hands a job over never waits for the jobs before it.
//
// When its thread cannot start, each job runs on the thread that hands it over: late
// for that caller, but in order and never lost.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace mirovane::platform {

class SerialWorker {
 public:
  using Job = std::function<void()>;  // what it throws is logged, and the next job runs

  // Starts the thread (on the calling thread).
  SerialWorker();
  // stop().
  ~SerialWorker();
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  // Any thread, the worker's own included; returns at once. After stop() the job is dropped.
  void post(Job job);
  // Whether no job is queued or running now. Any thread.
  bool idle();
  // Drops the jobs still queued, waits for the one in progress and ends the thread.
  // Any thread but the worker's.
  void stop();

 private:
  void loop();

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  bool running_ = false;
  bool threadless_ = false;  // no thread could start: jobs run where they are handed over
  std::recursive_mutex inline_m_;  // one job at a time in that case too (a job may hand one over)
  std::thread thread_;
};

}  // namespace mirovane::platform
