// The keys a person presses on a keyboard of their own while we type (platform-internal:
// includes Xlib). XInput 2 raw events name the device each key came from; the XTest
// devices, which our typing goes through, are left out, and so are keys that change no
// text (modifiers alone, keys without symbols such as the one the shortcut layer taps to
// stop a held key's repeat) and the presses of our own shortcuts, which the shortcut grab
// takes before any window sees them. On a connection of its own, so no wait of the typing
// connection drops its events.
//
// One thread at a time (the keyboard's caller).
#pragma once

#include <bitset>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <X11/Xlib.h>

#include "platform/key_chord.hpp"
#include "platform/x11/keymap.hpp"

namespace mirovane::platform::x11 {

class ForeignKeys {
 public:
  // Watches from now on, on `display`; none when the server lacks XInput 2.2.
  static std::unique_ptr<ForeignKeys> open(const std::string& display);
  ~ForeignKeys();
  ForeignKeys(const ForeignKeys&) = delete;
  ForeignKeys& operator=(const ForeignKeys&) = delete;

  // The keys pressed so far that may have changed what the focused window shows, every
  // event the server made before this call counted; `shortcuts` are the chords registered
  // now.
  std::uint64_t count(const std::vector<KeyChord>& shortcuts);

 private:
  ForeignKeys() = default;
  void watch_devices();
  bool from_xtest(int device);
  void pressed(KeyCode key, const std::vector<KeyChord>& shortcuts);
  void released(KeyCode key);

  Display* dpy_ = nullptr;
  int xi_opcode_ = 0;
  Keymap keymap_;
  unsigned numlock_ = 0;
  std::vector<int> xtest_devices_;
  std::bitset<256> modifiers_down_;  // modifier keys held on the user's keyboards
  std::bitset<256> passed_over_;     // keys down that are not counted again until let go
  std::uint64_t count_ = 0;
};

}  // namespace mirovane::platform::x11
