// The spare keycodes typing binds to characters the layout lacks, and their hand-over from
// one keyboard to the next (platform-internal: includes Xlib).
//
// Applications read the keymap when they handle an event, not when it was sent, and a
// receiver flooded with key events falls behind by more the longer the text: a spare key
// rebound before the receiver read its last event turns that event into the new character.
// So spare keys are bound for a whole passage at once (every spare key, every level the
// keymap offers), the passage is typed without remapping, and a key is rebound only once
// the receiver has read its last event (x11/readers.hpp says how that is known).
//
// The server's spare keys are one resource of the whole process: the next keyboard opened
// on the same display (the next dictation) takes them over as they are, at the moment the
// previous one is done typing, rather than finding every spare key still bound and none to
// type with. The closed keyboard unbinds them once read only if nobody took them; the
// program's end unbinds whatever is still bound.
//
// Runs on the typing thread, or on the thread that closes a keyboard (the hand-over
// registry is locked).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include "platform/result.hpp"
#include "platform/x11/readers.hpp"
#include "platform/x11/strokes.hpp"

namespace mirovane::platform::x11 {

constexpr std::size_t kMaxLevels = 4;
constexpr auto kUnbindAge = kSettle;

// A keycode without keysyms in the layout, bound by us to up to kMaxLevels characters.
struct SpareKey {
  KeyCode keycode;
  int width = 0;  // levels bound on the server; 0 while the key is blank
  std::array<KeySym, kMaxLevels> syms{};
  std::array<Clock::time_point, kMaxLevels> read_by{};  // when its last event is estimated read, per level
  std::array<std::uint64_t, kMaxLevels> used{};          // our key-event count at its last use, per level

  bool bound() const { return width > 0; }
  Clock::time_point last_read() const;
  std::uint64_t last_used() const;
};

// What typing knows of the server's spare keys and of the windows that read them.
struct Ledger {
  std::vector<SpareKey> pool;
  std::vector<Reader> readers;
  std::uint64_t sent = 0;       // key events sent
  Clock::time_point drained{};  // when a receiver at kEventBudget per key catches up

  bool in_pool(KeyCode k) const;
  bool any_bound() const;
};

// Whether the server still holds `s` as we bound it.
bool still_ours(const XkbDescRec& map, const SpareKey& s);

// Writes the bindings of `keys` (width 0: blank) to the server.
void write_keys(Display* dpy, const Layout& layout, const Ledger& ledger, std::vector<SpareKey*> keys);

// Blanks on the server the keys of `ledger` still bound as we bound them that `may_blank`
// lets go; answers whether such a key was kept bound.
bool blank_bound(Display* dpy, Ledger& ledger, const std::function<bool(const SpareKey&)>& may_blank);

// Follows the keymap as it is now: keys someone else bound leave the pool, new blank keys
// join it, and keys whose last use has long been read and that `ahead` does not need are
// blanked.
void refresh_pool(Display* dpy, const Layout& layout, Ledger& ledger, std::span<const char32_t> ahead);

// The spare key level bound to `ks` that the held modifiers leave reachable, if one is.
std::optional<Stroke> bound_stroke(const Layout& layout, Ledger& ledger, KeySym ks);

// A change of bindings for the characters ahead, decided before it is made: the key levels
// it takes, what each gets, and when their last uses were made (count and estimate).
struct Rebinding {
  struct Slot {
    SpareKey* key;
    std::size_t level;
  };
  std::vector<Slot> slots;
  std::vector<KeySym> wanted;
  std::uint64_t last_use = 0;
  Clock::time_point estimate{};
};

// Plans binding the characters of `ahead` that need spare keys, as many as the spare keys
// hold at the levels the held modifiers leave reachable: keys holding characters of that
// stretch stay, the least recently used others go.
Result<Rebinding> plan_rebinding(const Layout& layout, Ledger& ledger, std::span<const char32_t> ahead);

// Makes the planned change on the server; answers the keys changed.
std::size_t rebind(Display* dpy, const Layout& layout, Ledger& ledger, const Rebinding& plan);

// The hand-over between keyboards of one process, by display name.
namespace handover {
// Offers `ledger` to the next keyboard opened on `display`; answers the offer's id.
std::uint64_t offer(const std::string& display, Ledger ledger);
// The ledger offered for `display`, taken.
std::optional<Ledger> adopt(const std::string& display);
// Whether offer `id` is still waiting to be taken.
bool waiting(std::uint64_t id);
// Withdraws offer `id` if still waiting and runs `then` under the registry's lock, so a
// keyboard opened meanwhile either takes the keys over or finds them as `then` left them;
// a ledger `then` answers stays offered in its place. Whatever is still bound when the
// process ends is blanked then (x11/bound_keys.hpp).
void withdraw(std::uint64_t id, const std::function<std::optional<Ledger>()>& then);
// Drops every offer: the process is ending, and its end blanks what they hold.
void forget_all();
}  // namespace handover

}  // namespace mirovane::platform::x11
