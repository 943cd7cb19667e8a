// Typing through IBus where the focused window takes its text from it. IBus hands every
// key of such a window to its engine and gives the window the engine's text later, on its
// own schedule; keys sent fast through it come out reversed, misplaced or lost. So where
// the focused window has an IBus input context, the text is given to the framework
// instead: an engine of ours, registered on the IBus bus, is switched in, commits the text
// and forwards Return, Tab and BackSpace to the focused context, all in one ordered stream
// of signals (where the window would not keep commits and its erasing in order, as
// Firefox, every character goes as a forwarded key too; a window reached over IBus's XIM
// server, as a terminal, gets the text committed in short runs and BackSpaces as keys
// typed past our engine; one that takes neither an erase request nor a forwarded key, as
// Chromium, gets the text committed and BackSpace, Return and Tab as keys typed past our
// engine), and the user's engine is switched
// back soon after (its mode lives in the engine's own settings, which a switch keeps).
// Where a window takes no text from IBus in order, the keys go through the wrapped keyboard
// (XTest) with our engine in, which hands them on. Without IBus in
// the path the keys go through the wrapped keyboard alone; decided again for each window
// the focus meets.
//
// One thread at a time (the caller's), as every keyboard; the bus is served on a thread
// of its own, shared by all the keyboards of the process.
#pragma once

#include <memory>

#include "platform/keyboard.hpp"

namespace mirovane::platform {

class IbusKeyboard final : public KeyboardSimulator {
 public:
  // `xtest` wrapped, for the windows IBus is not in the path of; `xtest` itself when no
  // IBus daemon answers on this display.
  static std::unique_ptr<KeyboardSimulator> route(std::unique_ptr<KeyboardSimulator> xtest);
  // Opens the IBus bus now, where one answers, so that what the user's engine shows (an
  // open composition) is known from the first dictation on. At the program's start.
  static void follow_user_engine();
  // The shortcut was pressed: its key grab took the keyboard focus from the window for a
  // moment, and the user's engine did with its open composition what it does at a focus
  // loss (kept, committed or cleared); it is told from the shortcut's handler.
  static void shortcut_grabbed_focus();
  // The program is ending: the user's engine goes back in now if ours is in, and no
  // keyboard switches ours in after this.
  static void restore_user_engine();
  ~IbusKeyboard() override;

  void expect_text(std::string_view utf8) override;
  void watch(StopCheck check) override;
  KeyOutcome type_text(std::string_view utf8) override;
  KeyOutcome press_backspace(std::size_t count) override;
  std::optional<std::uint64_t> focused_window() override;
  std::uint64_t foreign_keys() override;
  void hand_over() override;

  struct Impl;

 private:
  explicit IbusKeyboard(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirovane::platform
