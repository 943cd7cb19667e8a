// Types transcribed text into the focused application and replaces it with the polished
// rewrite: Backspaces erase what was typed for the passage, then the new text follows in
// paced bursts. Counts are Unicode scalars, never bytes. Only a window that received every
// character of the passage, and where the user pressed no key of their own since it began,
// is erased in; otherwise the new text follows where the focus is. The closing space goes
// only to the window the passage's last characters went to.
//
// One caller at a time: the result listeners, the release and the next press serialise
// through the lock of the injector slot (dictation/result_typing.hpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/keyboard.hpp"
#include "platform/locked.hpp"
#include "platform/result.hpp"

namespace mirovane::dictation {

struct TypingPace {
  std::size_t burst = 20;
  std::chrono::milliseconds gap{15};
};

class TextInjector {
 public:
  using Sleep = std::function<void(std::chrono::milliseconds)>;
  using KeyboardFactory = std::function<Result<std::unique_ptr<platform::KeyboardSimulator>>()>;

  // Opens the keyboard through `open_keyboard`; its error is the simulator's message.
  static Result<TextInjector> create(const KeyboardFactory& open_keyboard);
  explicit TextInjector(std::unique_ptr<platform::KeyboardSimulator> keyboard, Sleep sleep = {},
                        TypingPace pace = {});

  // Erases the previous result and types `text`; answers the characters typed.
  Result<std::size_t> inject_partial(std::string_view text);
  // The same for a polished rewrite.
  Result<std::size_t> replace_text(std::string_view text);
  // Types `text` in bursts with a pause before every burst but the first.
  Result<void> type_text_paced(std::string_view text);
  // One trailing space, unpaced, unless the focus has left the window the passage was
  // typed into; the passage is then closed (nothing left to erase).
  Result<void> finalize();
  // Typing is over for good: the keyboard offers what it holds to the next passage's.
  void close();

  // Where requests to stop typing in progress come from (the slot's stop). Each erase and
  // type ends between two keys on a request made after it began (the error kind Cancelled).
  void stop_on(const platform::TypingStop* stop) { stop_ = stop; }

  // The characters of the current passage that are on screen now.
  std::size_t typed_chars() const { return typed_chars_; }

 private:
  Result<std::size_t> erase_and_type(std::string_view what, std::string_view text);
  Result<void> erase(const platform::StopCheck& check);
  Result<void> type_paced(std::string_view text, const platform::StopCheck& check);
  void pause();
  void typed(const platform::KeyOutcome& out);
  void erased(std::size_t count);
  void forget_passage();
  // The last window known to have received characters of the passage, or the one focused
  // when it began; none when nothing was typed.
  std::optional<std::uint64_t> passage_window() const;

  std::unique_ptr<platform::KeyboardSimulator> keyboard_;
  std::size_t typed_chars_ = 0;
  std::optional<std::uint64_t> typed_into_;  // the focused window when the passage began
  std::vector<platform::Delivery> delivered_;  // where the passage's characters on screen went, in order
  std::uint64_t foreign_at_start_ = 0;  // the user's own key presses counted when the passage began
  Sleep sleep_;
  TypingPace pace_;
  const platform::TypingStop* stop_ = nullptr;
};

// Server text without the control characters that must never be typed (all but newline
// and tab: a stray escape or carriage return would act on the focused application).
std::string typable_text(std::string_view text);

std::size_t count_scalars(std::string_view utf8);

// The slot the result listeners type through (dictation/result_typing.hpp), and the stop
// that ends the typing in progress without waiting for the slot's lock: the program's end
// must not wait for a long passage to be typed to its end.
struct InjectorSlot : Locked<std::optional<TextInjector>> {
  platform::TypingStop stop;
};

}  // namespace mirovane::dictation
