// The listener for the Fn key and bare function keys, which X11 gives no way to see, and
// the process-wide channel its key events would come through.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/channel.hpp"
#include "platform/result.hpp"

namespace mirovane::dictation {

// What starting the listener answers, and what the shortcut commands refuse such keys with.
inline constexpr std::string_view kFKeyUnsupported = "FKeyListener not supported on this platform";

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
