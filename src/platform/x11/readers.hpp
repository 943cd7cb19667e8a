// What each window typed into has read of our key events (platform-internal: includes
// Xlib). Applications read the keymap when they handle an event, not when it was sent, so
// a spare key may be rebound only once every window it went to has read its last use.
//
// "Read" is seen where the receiving window answers _NET_WM_PING (GTK, Qt, Chromium,
// Firefox and Electron windows do): it answers from its event loop, in order with its
// input, so an answer to a ping sent after our keys says they were all read, and an
// answer to a ping sent after a binding says the receiver has seen it. Where an
// input-method framework is in the path, read means handed back by the framework too: the
// answer is followed by a round trip through the framework and a second ping. Every key event is
// on the server (XSync) before the ping goes out. A ping answered only after a long
// backlog is normal for a busy receiver: the wait for the answer grows with the events it
// may still have to handle.
//
// A window that answers pings but leaves one unanswered is waited for: it may be busy
// with a long backlog (Reader::patience), or stopped for a while (a user's application
// swapped out, suspended or hung for some seconds: stops of 10 to 21 s were seen), and a key
// rebound or blanked before it reads it comes out wrong or not at all. Past kLongestStall
// beyond its patience it is taken to have stopped reading: nothing more is typed into it,
// and the keys it has not read stay bound (x11/spare_keys.hpp says until when).
//
// Where the window does not answer (xterm lists no such protocol), "read" is estimated:
// each key press we send (a modifier's too) is taken to cost the receiver kEventBudget
// after the ones before it, and kSettle counts from when a receiver that slow would get to
// the key. Measured under Xvfb on a loaded machine (load average 20 to 37) with a receiver
// spending 5 ms on each key event, a partial then a polish of about 250 scalars erasing
// it: the receiver read its last key up to 1.34 s after the last one was sent; kSettle
// leaves room above that lag.
// Such a window reaching fcitx5 over XIM (xterm) reads far slower: it hands each key
// event to fcitx5 as it reads it, fcitx5 hands the next one back only once the window has
// answered the one before, and the window looks each key up only when it comes back, with
// the keymap of that moment. Each press and its release make that round trip, so the
// estimate takes kXimEventBudget per key press there. Measured under Xvfb with xterm and
// fcitx5 on two cores kept busy: 12 to 16 ms per press. At kEventBudget a rebinding made
// once the estimate had xterm read the last uses found it still on the erase before the
// polish, and the polish's first letters, already sent, came out as the characters bound
// then.
//
// Runs on the typing thread (the keyboard's caller), or on the thread that closes the
// keyboard.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include <X11/Xlib.h>

#include "platform/keyboard.hpp"
#include "platform/result.hpp"
#include "platform/x11/input_method.hpp"

namespace mirovane::platform::x11 {

using Clock = std::chrono::steady_clock;

constexpr auto kEventBudget = std::chrono::milliseconds(3);
constexpr auto kXimEventBudget = std::chrono::milliseconds(25);
constexpr auto kSettle = std::chrono::milliseconds(2000);
// How long a ping may go unanswered while the window works through its backlog: a base,
// and as much per key event it may still have to read as a very busy receiver takes (a
// 30 ms handler, its modifiers too).
constexpr auto kPingBase = std::chrono::seconds(2);
constexpr auto kPingPerEvent = std::chrono::milliseconds(60);
constexpr auto kLongestPing = std::chrono::seconds(60);
// How long beyond its patience a window that answers pings is waited for.
constexpr auto kLongestStall = std::chrono::seconds(30);

// A window our keys went to, and how far it is known to have read them. Counts are of
// the key events (presses, modifiers' too) this process sent since the spare keys were
// first bound, carried from keyboard to keyboard with them.
struct Reader {
  Window focus = None;     // the focus window the keys were sent to
  Window pinged = None;    // the top-level window answering pings for it; None: none does
  std::uint64_t sent = 0;  // the count when our latest key event went to it
  std::uint64_t read = 0;  // it has read every one of our key events up to this count
  // The count when we began sending to it after it had time to handle all we sent before,
  // and when we sent it our latest key: a busy window may answer only once it has handled
  // every key since. (A fast answer proves nothing: Qt answers when it reads its events,
  // then spends the time on each.)
  std::uint64_t busy_from = 0;
  Clock::time_point last_key_at{};
  // It left a ping unanswered for longer than wait_bound: it has stopped reading, what it
  // has not read stays unread.
  bool stalled = false;
  // Its keys go through an input-method framework (x11/input_method.hpp): its ping
  // answer is followed by a round trip through the framework and a second ping.
  bool framed = false;
  // The process behind it, where it finds each key's character again, with the keymap of
  // that moment, only when fcitx5 hands the key back (Chromium): its answer is then
  // followed by pings of that process's bus connections around the framework's round
  // trip, and two pings of the window. 0: none such.
  long looks_up_late = 0;

  // How long it may take to answer while it still has keys of ours to handle.
  Clock::duration patience() const {
    return std::min<Clock::duration>(kLongestPing, kPingBase + (sent - busy_from) * kPingPerEvent);
  }
  // How long an answer is waited for before it counts as stalled.
  Clock::duration wait_bound() const { return patience() + kLongestStall; }
  // Whether it lists no ping: its reading can only be estimated.
  bool estimated() const { return pinged == None; }
};

// Asks windows, over one connection, how far they have read.
class ReadWatch {
 public:
  // `stop` is the check that ends every wait (typing_stopped), as the program's end does; `closing` says nothing
  // waits for the answers, so a busy window is given as long as allowed.
  ReadWatch(Display* dpy, const StopCheck& stop, const bool& closing);

  // The top-level window that answers pings for `focus`: it or its nearest ancestor
  // listing _NET_WM_PING in WM_PROTOCOLS; None when none does.
  Window ping_window(Window focus) const;

  // Asks `r` whether it has read every key event sent to it, by a ping bounded by
  // `latest`: true when it answered. A busy window may first have to handle every key it
  // was sent since it last had time to catch up, a stopped one to be continued
  // (Reader::wait_bound); one that does not answer in that time is marked stalled, with a
  // warning.
  Result<bool> confirm(Reader& r, Clock::time_point latest, const std::function<bool()>& give_up = {});
  // Asks `r` whether it has seen everything sent to it up to now (a change of the keymap
  // too), as confirm does, but a window whose keys go through fcitx5 and that looks each
  // key up as it reads it (all but Reader::looks_up_late) is asked by one ping: fcitx5 is
  // handed the key's keysym by the window and keeps no copy of our bindings to take in.
  // Such an answer says nothing of the keys the framework still has: `r.read` is left.
  Result<bool> seen(Reader& r, Clock::time_point latest);

  // Waits until every window of `readers` has read our key events up to the count `upto`:
  // known at once where an earlier answer says so, else asked with a ping (bounded by
  // `latest`), else estimated to be so at `estimate`. A stalled window is not waited for:
  // its keys stay unread. The error typing_stopped when stopped. `looked_up`: what is
  // waited for is each key's lookup in the keymap, not its text: a window that looks keys
  // up as it reads them is asked as `seen` asks it.
  Result<void> await_read(std::vector<Reader>& readers, std::uint64_t upto, Clock::time_point estimate,
                          Clock::time_point latest, const std::function<bool()>& give_up = {},
                          bool looked_up = false);

  // Whether every window has read our key events up to `upto`, as far as known without
  // asking; windows that cannot tell count as having read them by `estimate`, stalled
  // windows never.
  static bool known_read(const std::vector<Reader>& readers, std::uint64_t upto, Clock::time_point estimate);

  // Whether an input-method framework reads the keys of the window focused now.
  bool framed() { return ime_.in_path(); }
  // Whether that framework, at the last look, is fcitx5.
  bool through_fcitx() const { return ime_.through_fcitx(); }

  // Sleeps until `until`, or until `give_up` holds; the error typing_stopped when stopped.
  Result<void> sleep_until(Clock::time_point until, const std::function<bool()>& give_up = {}) const;

 private:
  // Sends a ping to `window` and waits for its answer until `deadline`: true when it
  // answered or is gone (nothing it has yet to read matters then), false when it did not
  // answer in time; the error typing_stopped when stopped.
  Result<bool> ping(Window window, Clock::time_point deadline, const std::function<bool()>& give_up);
  // confirm, with the framework's round trip and second ping left out unless
  // `through_framework`; only an answer through the framework counts as read there.
  Result<bool> answer(Reader& r, Clock::time_point latest, const std::function<bool()>& give_up,
                      bool through_framework);

  Display* dpy_;
  const StopCheck& stop_;
  const bool& closing_;
  Atom wm_protocols_ = None, net_wm_ping_ = None;
  std::uint32_t stamp_ = 0;
  InputMethodPath ime_;
};

}  // namespace mirovane::platform::x11
