// A keyboard simulator as the typing code needs it: type text, press BackSpace, and tell
// which window has the keyboard focus. One caller at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace mirovane::platform {

// Characters typed one after another into one window: `window` as focused_window() names
// it, none when the focus moved while they were typed, so that either window may have them.
struct Delivery {
  std::optional<std::uint64_t> window;
  std::size_t count = 0;
};

// How far an operation got: `done` counts what reached the server (Unicode scalars typed,
// or BackSpaces pressed) even when `error` is set. `went_to` says, in order, which window
// each typed character went to; empty when the simulator cannot tell.
struct KeyOutcome {
  std::size_t done = 0;
  std::optional<Error> error;
  std::vector<Delivery> went_to;
  bool ok() const { return !error; }
};

// Requests, from any thread, that typing in progress end between two keys. Each typing
// operation notes the count of requests when it begins and ends on a later one, so a
// request never reaches typing that starts after it.
class TypingStop {
 public:
  void request() noexcept { requests_.fetch_add(1, std::memory_order_acq_rel); }
  std::uint64_t requests() const noexcept { return requests_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::uint64_t> requests_{0};
};

// One operation's view of a TypingStop: whether a request came since `since`.
struct StopCheck {
  const TypingStop* stop = nullptr;
  std::uint64_t since = 0;

  static StopCheck from_now(const TypingStop* stop) { return {stop, stop ? stop->requests() : 0}; }
  bool requested() const { return stop && stop->requests() != since; }
};

// The error of typing ended by a TypingStop request.
inline Error typing_stopped() { return Error{"typing stopped as the program ends", ErrorKind::Cancelled}; }

// The error of typing ended because the window typed into stopped reading its keys:
// nothing more of the passage goes to it.
inline Error stopped_reading() {
  return Error{"the window typed into stopped reading its keys", ErrorKind::Unreachable};
}

class KeyboardSimulator {
 public:
  virtual ~KeyboardSimulator() = default;
  // Announces a passage that the next type_text calls type slice by slice, in order, so
  // that keys it needs can be prepared at once; a simulator may ignore it.
  virtual void expect_text(std::string_view /*utf8*/) {}
  // The stop the next operations end on (typing_stopped), between two keys or in a wait.
  virtual void watch(StopCheck /*check*/) {}
  // Types UTF-8 text as one burst; newline and tab are the Return and Tab keys.
  virtual KeyOutcome type_text(std::string_view utf8) = 0;
  // Presses and releases BackSpace `count` times as one burst.
  virtual KeyOutcome press_backspace(std::size_t count) = 0;
  // An identifier of the window that has the keyboard focus, if the simulator can tell.
  virtual std::optional<std::uint64_t> focused_window() = 0;
  // How many keys the user has pressed on keyboards of their own (never this simulator's)
  // since it was opened: keys that may have moved the cursor or written text where this
  // one types. Modifiers alone, keys that produce nothing and presses of the shortcuts it
  // avoids do not count. 0 when the simulator cannot tell.
  virtual std::uint64_t foreign_keys() { return 0; }
  // Typing is over: what the simulator holds for it is offered at once to the next one
  // opened. Slow clean-up, if any, is left to the destructor.
  virtual void hand_over() {}
};

}  // namespace mirovane::platform
