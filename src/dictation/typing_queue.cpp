#include "dictation/typing_queue.hpp"

namespace mirovane::dictation {
namespace {
// How often a stop is asked again while the result it is meant for has not ended.
constexpr std::chrono::milliseconds kStopRepeat{5};
}  // namespace

TypingQueue::TypingQueue(InjectorSlot& slot, TextInjector::KeyboardFactory open_keyboard, Discard discard)
    : slot_(slot), open_keyboard_(std::move(open_keyboard)), discard_(std::move(discard)) {}

TypingQueue::~TypingQueue() { stop(); }

void TypingQueue::type_transcription(std::string payload) {
  ask_result([this, payload = std::move(payload)] { transcription_listener(slot_, payload, open_keyboard_); });
}

void TypingQueue::type_polish(std::string payload) {
  ask_result([this, payload = std::move(payload)] { polish_listener(slot_, payload); });
}

void TypingQueue::ask_result(std::function<void()> type) {
  std::uint64_t asked_in;
  {
    std::scoped_lock l(m_);
    asked_in = generation_;
  }
  worker_.post([this, asked_in, type = std::move(type)] { run_result(asked_in, type); });
}

void TypingQueue::close_passage() {
  worker_.post([this] { finish_injection(slot_, discard_); });
}

void TypingQueue::run_result(std::uint64_t asked_in, const std::function<void()>& type) {
  {
    std::scoped_lock l(m_);
    if (asked_in != generation_) return;
    running_ = ++runs_;
  }
  struct Ended {
    TypingQueue& q;
    ~Ended() {
      {
        std::scoped_lock l(q.m_);
        q.running_ = 0;
      }
      q.run_ended_.notify_all();
    }
  } ended{*this};
  type();
}

// A result that had just begun when the stop came may not have looked at it yet (each
// erase and type only counts requests made after it began): ask again until it is over.
void TypingQueue::repeat_stop_while_running(std::uint64_t run) {
  std::unique_lock l(m_);
  while (run != 0 && running_ == run) {
    slot_.stop.request();
    run_ended_.wait_for(l, kStopRepeat);
  }
}

void TypingQueue::stop() {
  std::uint64_t run;
  {
    std::scoped_lock l(m_);
    ++generation_;
    run = running_;
  }
  repeat_stop_while_running(run);
  worker_.stop();
}

}  // namespace mirovane::dictation
