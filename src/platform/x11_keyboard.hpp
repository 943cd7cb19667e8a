// Typing on X11 through XTest, on a connection of its own. Each operation follows the
// layout and group active at that moment; characters the layout lacks are typed through
// spare keycodes bound for the purpose. Keys the user holds, and the registered shortcut
// combinations, are never used for typing, so our own text cannot fire our own shortcut.
// One thread at a time (the caller's lock).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/key_chord.hpp"
#include "platform/keyboard.hpp"
#include "platform/result.hpp"

namespace mirovane::platform {

class X11Keyboard final : public KeyboardSimulator {
 public:
  // Connects to `display` (empty: $DISPLAY).
  static Result<std::unique_ptr<X11Keyboard>> open(const std::string& display = {});
  // Unbinds the spare keycodes it bound (waiting briefly so the last ones are read first).
  ~X11Keyboard() override;

  // The combinations typing must never press (the registered shortcuts).
  void avoid(std::vector<KeyChord> chords);

  KeyOutcome type_text(std::string_view utf8) override;
  KeyOutcome press_backspace(std::size_t count) override;
  std::optional<std::uint64_t> focused_window() override;

  struct Impl;

 private:
  explicit X11Keyboard(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirovane::platform
