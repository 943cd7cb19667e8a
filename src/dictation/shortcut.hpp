// The dictation shortcut as text ("Shift+A"), its parsed form, and the function-key
// listener pieces, which have no working implementation on X11.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/channel.hpp"
#include "platform/key_chord.hpp"
#include "platform/result.hpp"

namespace mirovane::dictation {

// One key combination: modifiers (platform::chord_modifier bits) and exactly one key,
// named by its W3C `code` value ("KeyA", "Digit5", "ArrowUp", "F5", "NumpadAdd").
struct Hotkey {
  unsigned modifiers = 0;
  std::string key;
  bool operator==(const Hotkey&) const = default;

  // The modifier set in the upper 16 bits, the key's number in the lower 16.
  std::uint32_t id() const;
  platform::KeyChord chord() const { return {modifiers, key}; }
};

// Parses the shortcut grammar; the error text is one of the parser's five messages.
Result<Hotkey> shortcut_from_string(std::string_view text);

// "fn" or "globe", ASCII letters in any case, nothing trimmed.
bool is_fn_key(std::string_view text);

// The macOS virtual key code of F1 to F20, none for any other key.
std::optional<std::uint16_t> fkey_to_macos_keycode(std::string_view key);

// Parses, has no modifier, and its key is F1 to F20.
bool is_bare_function_key(const Hotkey& hotkey);

// Fn texts and bare function keys need the key listener and are never registered.
bool needs_key_listener(std::string_view text);

inline constexpr std::string_view kFKeyUnsupported = "FKeyListener not supported on this platform";

// The listener for the Fn key and bare function keys.
class FKeyListener {
 public:
  // Always fails here: X11 offers no way to see the Fn key.
  Result<void> start() const;
};

// A value that can be set once and then only read (the function-key channel's sender).
template <class T>
class OnceCell {
 public:
  // False when already set; the offered value is then dropped.
  bool set(T value) {
    std::scoped_lock l(m_);
    if (value_) return false;
    value_.emplace(std::move(value));
    return true;
  }
  bool is_set() const {
    std::scoped_lock l(m_);
    return value_.has_value();
  }

 private:
  mutable std::mutex m_;
  std::optional<T> value_;
};

// Process-wide: the sender of the function-key channel (kept for the life of the process),
// and the stop flag of the "fn-detect" threads.
inline OnceCell<Sender<bool>> FKEY_EVENT_SENDER;
inline std::atomic<bool> FN_DETECT_STOP{false};

inline constexpr std::size_t kFKeyChannelCapacity = 16;

// A new function-key channel (16 booleans: true pressed, false released). The sender goes
// into FKEY_EVENT_SENDER when that is still empty; otherwise it is dropped at once and the
// receiver only reports a closed channel. Set-up calls it once.
Receiver<bool> create_event_channel();

// Thread body: true calls `pressed`, false calls `released`, both on this thread; ends
// when the channel closes.
void fkey_event_thread(Receiver<bool> events, const std::function<void()>& pressed,
                       const std::function<void()>& released);

}  // namespace mirovane::dictation
