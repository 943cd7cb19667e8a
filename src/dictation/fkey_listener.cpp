/*
 * Joins the two ends of the function-key channel: the sender is parked in the process-wide cell,
 * and the receiver feeds a loop that turns its booleans into callbacks.
 */
#include "dictation/fkey_listener.hpp"

#include <utility>

namespace mirovane::dictation {

Result<void> FKeyListener::start() const { return fail(std::string(kFKeyUnsupported)); }

Receiver<bool> create_event_channel() {
  auto [tx, rx] = channel<bool>(kFKeyChannelCapacity);
  FKEY_EVENT_SENDER.set(std::move(tx));  // a second channel's sender is dropped here
  return std::move(rx);
}

void fkey_event_thread(Receiver<bool> events, const std::function<void()>& pressed,
                       const std::function<void()>& released) {
  // A false event still comes as a filled optional, so a release does not end the loop.
  while (auto down = events.recv()) {
    if (*down)
      pressed();
    else
      released();
  }
}

}  // namespace mirovane::dictation
