// A keyboard simulator as the typing code needs it: type text, press BackSpace, and tell
// which window has the keyboard focus. One caller at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/result.hpp"

namespace mirovane::platform {

// How far an operation got: `done` counts what reached the server (Unicode scalars typed,
// or BackSpaces pressed) even when `error` is set.
struct KeyOutcome {
  std::size_t done = 0;
  std::optional<Error> error;
  bool ok() const { return !error; }
};

class KeyboardSimulator {
 public:
  virtual ~KeyboardSimulator() = default;
  // Announces a passage that the next type_text calls type slice by slice, in order, so
  // that keys it needs can be prepared at once; a simulator may ignore it.
  virtual void expect_text(std::string_view /*utf8*/) {}
  // Types UTF-8 text as one burst; newline and tab are the Return and Tab keys.
  virtual KeyOutcome type_text(std::string_view utf8) = 0;
  // Presses and releases BackSpace `count` times as one burst.
  virtual KeyOutcome press_backspace(std::size_t count) = 0;
  // An identifier of the window that has the keyboard focus, if the simulator can tell.
  virtual std::optional<std::uint64_t> focused_window() = 0;
};

}  // namespace mirovane::platform
