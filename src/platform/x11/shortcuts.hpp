// System-wide shortcuts on X11: passive key grabs on the root window, watched by a listener
// thread with its own X connection. A held key is one press (auto-repeat is detected and
// stopped), and the release is matched by the key alone, so letting go of the modifiers
// first still ends it.
//
// At a press the layer gives the keyboard back (ungrabs) and stops the key's auto-repeat,
// so that text typed while the shortcut is held reaches the focused window; the modifiers
// the user holds are left alone (typing types through them). The grab is armed again at
// the release.
//
// Xlib must be thread-safe before any Xlib use in the process: call XInitThreads() first.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/key_chord.hpp"
#include "platform/result.hpp"

namespace mirovane::platform {

enum class KeyState { Pressed, Released };

class X11Shortcuts {
 public:
  // Called on the listener thread, for presses and releases of every registered chord, in
  // the order they happened; a press only once the keyboard has been given back. The
  // listener reads no X event while the handler runs: it should hand the work to a thread
  // of its own and return.
  using Handler = std::function<void(const KeyChord& chord, KeyState state)>;

  // Connects to `display` (empty: $DISPLAY) and starts the listener thread.
  static Result<std::unique_ptr<X11Shortcuts>> start(Handler handler, const std::string& display = {});
  // Stops the listener first.
  ~X11Shortcuts();
  X11Shortcuts(const X11Shortcuts&) = delete;
  X11Shortcuts& operator=(const X11Shortcuts&) = delete;

  // Any thread (the listener thread included); other threads wait until the listener has
  // done it, which may be after a press or release in progress: a thread that must not
  // wait for that hands the change over with post. A chord held by another client, or
  // already registered here, is refused with "HotKey already registered: {chord}".
  Result<void> register_chord(const KeyChord& chord);
  // Unregistering a chord that is held ends its press with a release.
  Result<void> unregister_chord(const KeyChord& chord);
  // The chords registered now (the typing layer avoids them).
  std::vector<KeyChord> registered() const;
  // Runs `fn` on the listener thread after the work handed over before it, between two
  // presses or releases, and returns at once. Any thread. register_chord and
  // unregister_chord called from `fn` do not wait.
  void post(std::function<void()> fn);

  // Ends the listener thread and waits for it; work handed over before runs first. From
  // then on no handler runs, work posted is dropped, a registration answers "The shortcut
  // listener has stopped", and registered() still answers. Any thread but the listener.
  void stop();

  // When a press last took the keyboard from the focused window and gave it back (the
  // clock's epoch before any press in this process). Any thread. A window may react to
  // that for a while (Firefox moves its input context's focus away and back).
  static std::chrono::steady_clock::time_point last_grab();

  struct Impl;

 private:
  explicit X11Shortcuts(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirovane::platform
