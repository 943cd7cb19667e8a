// Typing on X11 through XTest, on a connection of its own. Each operation follows the
// layout and group active at that moment; characters the layout lacks are typed through
// spare keycodes, bound for a whole announced passage at once and rebound only once the
// receiving window has read their last use (it answers a ping after them, or, where it
// cannot, long after), so a receiver that lags behind still reads every key as it was meant.
// A window that stops answering is waited for, up to half a minute beyond what its backlog
// explains; past that the passage stops (stopped_reading) and nothing more goes to it.
// Keys the user holds, and the registered shortcut combinations, are never used for
// typing, so our own text cannot fire our own shortcut. A modifier the user holds is never
// pressed or let go by us: Shift and Level3 held are typed through the keys and levels
// that give each character with them down; Control, Alt or Super held make typing wait
// until the user lets go, since every key would be a command then. One thread at a time
// (the caller's lock).
#pragma once

#include <filesystem>
#include <functional>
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
  // Unbinds the spare keycodes it bound unless the next keyboard took them over, after
  // waiting until their last keys have been read (a few seconds where the window cannot
  // tell, as long as a busy window takes to answer where it can): destroy it where that
  // wait does not matter. Keys a window that stopped reading has not read stay bound for
  // the next keyboard, or until the process ends.
  ~X11Keyboard() override;
  // At start, once: the spare keys bound from now on are kept on record in `dir`, and keys
  // an earlier run left bound (it ended by SIGKILL or a crash) are taken back, as far as
  // they still hold what that run bound. Any thread.
  static void keep_record(const std::filesystem::path& dir);
  // The program is ending: typing in progress stops between two keys, the windows get at
  // most half a second to read it, and every spare key this process bound is blanked, since
  // an end that skips exit handlers would leave them bound for the next run. No typing
  // follows until carry_on (a restart that failed).
  static void release_left_over();
  static void carry_on();

  // Where to learn the combinations typing must never press (the registered shortcuts).
  // Asked at every operation, so a shortcut changed mid-passage is avoided from the next
  // burst on.
  void avoid(std::function<std::vector<KeyChord>()> chords);

  void expect_text(std::string_view utf8) override;
  void watch(StopCheck check) override;
  KeyOutcome type_text(std::string_view utf8) override;
  KeyOutcome press_backspace(std::size_t count) override;
  std::optional<std::uint64_t> focused_window() override;
  // Key presses on every keyboard but the XTest devices (x11/foreign_keys.hpp).
  std::uint64_t foreign_keys() override;
  void hand_over() override;

  struct Impl;

 private:
  explicit X11Keyboard(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirovane::platform
