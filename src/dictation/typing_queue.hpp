// Typing the dictations' results on a thread of its own. The results (partials and
// polish) and the closing spaces are asked for here and typed one at a time,
// in the order they were asked for, through the injector in the slot
// (dictation/result_typing.hpp): what is typed and in which order is what the listeners
// and finish_injection type, but nobody who asks waits for it. The streaming task keeps
// sending audio while a long result is typed, and a press or release is never held by a
// slow window.
//
// Nothing the program asks for is dropped while it runs: a new dictation's results are
// typed after the previous one's, whole, closing space included. Only the program's end
// (stop) cuts typing short.
//
// Threads: every function may be called from any thread and returns at once (stop
// excepted); the typing runs on the queue's own thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "dictation/result_typing.hpp"
#include "dictation/text_injector.hpp"
#include "platform/serial_worker.hpp"

namespace mirovane::dictation {

class TypingQueue {
 public:
  // `discard` takes work that may wait: the closed passages' keyboards; what runs them
  // must have ended them before the queue goes (the program's runtime goes first).
  TypingQueue(InjectorSlot& slot, TextInjector::KeyboardFactory open_keyboard, Discard discard);
  ~TypingQueue();
  TypingQueue(const TypingQueue&) = delete;
  TypingQueue& operator=(const TypingQueue&) = delete;

  // The payloads of "transcription-complete" and "polish-result", typed as their
  // listeners type them.
  void type_transcription(std::string payload);
  void type_polish(std::string payload);
  // Ends the passage with its trailing space, after everything asked for before.
  void close_passage();
  // Whether everything asked for has been typed (or dropped).
  bool idle() { return worker_.idle(); }
  // The program ends: the result being typed stops between two keys (a closing space being
  // typed is let finish), nothing queued is typed any more. Waits for the typing to end.
  void stop();

 private:
  // Queues one result's typing, to run unless a stop comes after this call.
  void ask_result(std::function<void()> type);
  // Runs one result's typing unless a stop came after it was asked for.
  void run_result(std::uint64_t asked_in, const std::function<void()>& type);
  void repeat_stop_while_running(std::uint64_t run);

  InjectorSlot& slot_;
  TextInjector::KeyboardFactory open_keyboard_;
  Discard discard_;

  std::mutex m_;
  std::condition_variable run_ended_;
  std::uint64_t generation_ = 0;  // stop calls so far
  std::uint64_t runs_ = 0;        // results begun so far
  std::uint64_t running_ = 0;     // the number of the result being typed, 0 when none
  platform::SerialWorker worker_;  // last: its thread goes before what its jobs use
};

}  // namespace mirovane::dictation
