#include "platform/x11_keyboard.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <clocale>
#include <cuchar>
#include <locale.h>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <thread>

#include <poll.h>

#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon.h>

#include "platform/log.hpp"
#include "platform/x11_keymap.hpp"

namespace mirovane::platform {
namespace {

const log::Logger keyboard_log{"mirovane_client_lib::injector"};

using Clock = std::chrono::steady_clock;

// Applications read the keymap when they handle an event, not when it was sent, and a
// receiver flooded with key events falls behind by more the longer the text: a spare key
// rebound before the receiver read its last event turns that event into the new character.
// So spare keys are bound for a whole passage at once (every spare key, every level the
// keymap offers), the passage is typed without remapping, and a key is rebound only once
// the receiver has read its last event.
//
// "Read" is seen where the receiving window answers _NET_WM_PING (GTK, Qt, Chromium,
// Firefox and Electron windows do): it answers from its event loop, in order with its
// input, so an answer to a ping sent after our keys says they were all read, and an
// answer to a ping sent after a binding says the receiver has seen it (kTakeIn says when
// it has taken it in). Every key event is on the server (XSync) before the ping goes out.
// A ping answered only after a long backlog is normal for a busy receiver: the wait for
// the answer grows with the events it may still have to handle.
//
// Where the window does not answer (xterm lists no such protocol; a hung window answers
// nothing), "read" is estimated: each key press we send (a modifier's too) is taken to
// cost the receiver kEventBudget after the ones before it, and kSettle counts from when a
// receiver that slow would get to the key. Measured under Xvfb on a loaded machine (load
// average 20 to 37) with a receiver spending 5 ms on each key event, a partial then a
// polish of about 250 scalars erasing it: the receiver read its last key up to 1.34 s
// after the last one was sent; kSettle leaves room above that lag. Its cost is paid only
// where a passage needs more characters than the spare keys hold at once (18 keys of 4
// levels, 72 characters, under Xvfb's us, de and ru).
constexpr auto kEventBudget = std::chrono::milliseconds(3);
constexpr auto kSettle = std::chrono::milliseconds(2000);
constexpr auto kUnbindAge = kSettle;
constexpr auto kLongestCloseWait = std::chrono::seconds(4);
constexpr std::size_t kMaxLevels = 4;
// How long a ping may go unanswered: a base, and as much per key event the window may
// still have to read as a very busy receiver takes (a 30 ms handler, its modifiers too).
constexpr auto kPingBase = std::chrono::seconds(2);
constexpr auto kPingPerEvent = std::chrono::milliseconds(60);
constexpr auto kLongestPing = std::chrono::seconds(60);
// How often a wait for an answer looks whether the window still exists.
constexpr auto kGoneLook = std::chrono::milliseconds(250);
// Chromium (and so Electron) answers a ping after a binding before it has taken the new
// keymap in: it reads the keymap again off its event loop. Measured under Xvfb on an idle
// machine: keys typed 3 ms after the answer were lost, 10 ms after they arrived. So a
// fresh binding is typed once its ping is answered and no sooner than kTakeIn after the
// binding reached the server, longer by the server's round trip as the machine's load
// stretches it (a receiver that rereads its keymap before answering, as Qt does, has
// usually spent that time already).
constexpr auto kTakeIn = std::chrono::milliseconds(25);
constexpr int kTakeInPerRoundTrip = 8;
constexpr auto kLongestTakeIn = std::chrono::milliseconds(250);
// How often a wait looks whether typing is to stop.
constexpr auto kStopPoll = std::chrono::milliseconds(5);

// A keycode without keysyms in the layout, bound by us to up to kMaxLevels characters.
struct SpareKey {
  KeyCode keycode;
  int width = 0;  // levels bound on the server; 0 while the key is blank
  std::array<KeySym, kMaxLevels> syms{};
  std::array<Clock::time_point, kMaxLevels> read_by{};  // when its last event is estimated read, per level
  std::array<std::uint64_t, kMaxLevels> used{};          // our key-event count at its last use, per level

  bool bound() const { return width > 0; }
  Clock::time_point last_read() const { return *std::max_element(read_by.begin(), read_by.end()); }
  std::uint64_t last_used() const { return *std::max_element(used.begin(), used.end()); }
};

struct Stroke {
  KeyCode keycode;
  unsigned mods;  // ShiftMask and/or the Level3 mask
  SpareKey* spare = nullptr;
  std::size_t level = 0;
};

// Makes the typing thread decode UTF-8 whatever the process locale is.
class Utf8Locale {
 public:
  explicit Utf8Locale(locale_t loc) : previous_(loc ? uselocale(loc) : nullptr) {}
  ~Utf8Locale() {
    if (previous_) uselocale(previous_);
  }

 private:
  locale_t previous_;
};

std::optional<std::vector<char32_t>> decode(std::string_view utf8) {
  std::vector<char32_t> chars;
  std::mbstate_t state{};
  for (std::size_t i = 0; i < utf8.size();) {
    char32_t c;
    std::size_t n = std::mbrtoc32(&c, utf8.data() + i, utf8.size() - i, &state);
    if (n == 0) n = 1;  // an embedded NUL
    if (n > utf8.size() - i) return std::nullopt;
    chars.push_back(c);
    i += n;
  }
  return chars;
}

// The keysym that types `cp` when the layout has no key for it; NoSymbol when none may.
// Beyond Latin-1 the Unicode keysym, never a legacy one: toolkits decode every Unicode
// keysym, but not every legacy one (GTK typed nothing for the per-mille sign's).
KeySym keysym_for(char32_t cp) {
  if (cp == U'\n' || cp == U'\r') return XK_Return;
  if (cp == U'\t') return XK_Tab;
  if (cp == 0x08) return XK_BackSpace;
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return NoSymbol;
  if (cp < 0x100) return static_cast<KeySym>(cp);
  return static_cast<KeySym>(0x01000000 | cp);
}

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

  // How long it may take to answer while it still has keys of ours to handle.
  Clock::duration patience() const {
    return std::min<Clock::duration>(kLongestPing, kPingBase + (sent - busy_from) * kPingPerEvent);
  }
  bool silent = false;     // it left a ping unanswered: estimate from then on
};

// What typing knows of the server's spare keys and of the windows that read them. The
// server's spare keys are one resource of the whole process: the next keyboard opened on
// the same display (the next dictation) takes them over as they are, at the moment the
// previous one is done typing, rather than finding every spare key still bound and none
// to type with. The closed keyboard unbinds them once read only if nobody took them.
struct Ledger {
  std::vector<SpareKey> pool;
  std::vector<Reader> readers;
  std::uint64_t sent = 0;       // key events sent
  Clock::time_point drained{};  // when a receiver at kEventBudget per key catches up
};

struct Handover {
  std::string display;
  Ledger ledger;
  std::uint64_t id = 0;
};

struct Handovers {
  std::mutex m;
  std::vector<Handover> waiting;
  std::uint64_t next_id = 1;
};

// Never destroyed: a keyboard closing on the blocking pool may still use it while the
// process exits.
Handovers& handovers() {
  static auto* h = new Handovers;
  return *h;
}

bool still_waiting(std::uint64_t id) {
  auto& h = handovers();
  std::scoped_lock l(h.m);
  return std::any_of(h.waiting.begin(), h.waiting.end(), [&](const Handover& w) { return w.id == id; });
}

}  // namespace

struct X11Keyboard::Impl {
  Display* dpy = nullptr;
  locale_t utf8 = nullptr;
  std::function<std::vector<KeyChord>()> avoided;
  Ledger ledger;
  std::vector<SpareKey>& pool = ledger.pool;
  std::vector<char32_t> upcoming;  // announced text not typed yet
  Atom four_level = None, wm_protocols = None, net_wm_ping = None;
  std::uint32_t ping_stamp = 0;
  std::size_t reader = 0;          // the index in ledger.readers of the window typed into now
  StopCheck stop;                  // the request that ends typing in progress
  std::optional<std::uint64_t> handed_over;  // the id under which the ledger waits for the next keyboard
  bool closing = false;

  // The state of one operation: what the keymap looks like right now.
  struct Op {
    x11::Keymap map;
    int group = 0;
    unsigned locked = 0;
    bool caps_unlocked = false;
    std::array<bool, 256> off_limits{};
    std::map<char32_t, Stroke> strokes;  // the layout's own keys
    unsigned level3 = 0;
    KeyCode shift_key = 0, level3_key = 0;
    // The modifiers selecting each level of a spare key, and the key type binding them.
    std::vector<unsigned> levels;
    int spare_type = XkbOneLevelIndex;
  };

  ~Impl() {
    if (dpy) {
      unbind_all();
      XCloseDisplay(dpy);
    }
    if (utf8) freelocale(utf8);
  }

  // Writes the bindings of `keys` (width 0: blank) to the server in as few requests as
  // the keymap allows: a request covers a range of keycodes, and keys between ours are
  // sent back as they are only when they are blank or ours, never a layout key.
  void write_keys(const Op& op, std::vector<SpareKey*> keys) {
    if (keys.empty()) return;
    XkbDescPtr desc = op.map.get();
    for (SpareKey* key : keys) {
      int k = key->keycode;
      KeySym* syms = XkbResizeKeySyms(desc, k, key->width);
      XkbSymMapRec& m = desc->map->key_sym_map[k];
      m.kt_index[0] = static_cast<unsigned char>(key->width > 0 ? op.spare_type : XkbOneLevelIndex);
      m.group_info = static_cast<unsigned char>(XkbSetNumGroups(0, key->width > 0 ? 1 : 0));
      m.width = static_cast<unsigned char>(std::max(key->width, 1));
      for (int i = 0; i < key->width; ++i) syms[i] = key->syms[static_cast<std::size_t>(i)];
    }
    std::sort(keys.begin(), keys.end(), [](auto* a, auto* b) { return a->keycode < b->keycode; });
    auto sendable = [&](int k) { return in_pool(static_cast<KeyCode>(k)) || !x11::key_has_symbols(*op.map, static_cast<KeyCode>(k)); };
    std::size_t i = 0;
    while (i < keys.size()) {
      int first = keys[i]->keycode, last = first;
      std::size_t j = i + 1;
      for (; j < keys.size(); ++j) {
        bool joinable = true;
        for (int k = last + 1; k < keys[j]->keycode && joinable; ++k) joinable = sendable(k);
        if (!joinable) break;
        last = keys[j]->keycode;
      }
      XkbMapChangesRec changes{};
      changes.changed = XkbKeySymsMask;
      changes.first_key_sym = static_cast<KeyCode>(first);
      changes.num_key_syms = static_cast<unsigned char>(last - first + 1);
      XkbChangeMap(dpy, desc, &changes);
      i = j;
    }
  }

  void adopt_handover() {
    auto& h = handovers();
    std::scoped_lock l(h.m);
    auto it = std::find_if(h.waiting.begin(), h.waiting.end(), [&](const Handover& w) { return w.display == DisplayString(dpy); });
    if (it == h.waiting.end()) return;
    ledger = std::move(it->ledger);
    h.waiting.erase(it);
  }

  // Offers the spare keys, as bound, to the next keyboard opened on this display.
  void hand_over() {
    if (handed_over) return;
    if (std::none_of(pool.begin(), pool.end(), [](const SpareKey& s) { return s.bound(); })) return;
    auto& h = handovers();
    std::scoped_lock l(h.m);
    handed_over = h.next_id++;
    h.waiting.push_back(Handover{DisplayString(dpy), ledger, *handed_over});
  }

  void unbind_all() {
    // Leftover bindings outlive the process and use up the spare keys of the next run.
    hand_over();
    if (!handed_over) return;
    Clock::time_point estimate{};
    for (const auto& s : pool)
      if (s.bound()) estimate = std::max(estimate, s.last_read() + kSettle);
    // Waiting ends early once a newer keyboard has taken the keys over.
    const auto id = *handed_over;
    stop = {};
    closing = true;
    auto taken = [id] { return !still_waiting(id); };
    // A window that answers pings is waited for as long as it may be busy: blanking a key
    // it has not read yet loses that character.
    (void)await_read(ledger.sent, std::min<Clock::time_point>(estimate, Clock::now() + kLongestCloseWait),
                     Clock::now() + kLongestPing, taken);
    // Under the lock until the keys are blank on the server: a keyboard opened meanwhile
    // either takes them over bound or finds them blank, never bound by nobody it knows.
    auto& h = handovers();
    std::scoped_lock l(h.m);
    auto it = std::find_if(h.waiting.begin(), h.waiting.end(), [&](const Handover& w) { return w.id == id; });
    if (it == h.waiting.end()) return;  // taken over by a newer keyboard
    h.waiting.erase(it);
    Op op;
    op.map = x11::load_keymap(dpy);
    if (!op.map || !op.map->map) return;
    std::vector<SpareKey*> ours;
    for (auto& s : pool)
      if (s.bound() && still_ours(*op.map, s)) s.width = 0, ours.push_back(&s);
    write_keys(op, ours);
    XSync(dpy, False);
  }

  // The top-level window that answers pings for `focus`: it or its nearest ancestor
  // listing _NET_WM_PING in WM_PROTOCOLS. Asked over XCB, so a window destroyed meanwhile
  // is an answer, not an X error.
  Window ping_window(Window focus) const {
    if (focus == None || focus == PointerRoot || net_wm_ping == None) return None;
    xcb_connection_t* conn = XGetXCBConnection(dpy);
    const Window root = DefaultRootWindow(dpy);
    for (Window w = focus; w != None && w != root;) {
      auto prop = xcb_get_property(conn, 0, static_cast<xcb_window_t>(w), static_cast<xcb_atom_t>(wm_protocols),
                                   XCB_ATOM_ATOM, 0, 64);
      auto tree = xcb_query_tree(conn, static_cast<xcb_window_t>(w));
      bool pings = false;
      if (auto* reply = xcb_get_property_reply(conn, prop, nullptr)) {
        if (reply->format == 32) {
          auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
          int n = xcb_get_property_value_length(reply) / 4;
          pings = std::find(atoms, atoms + n, static_cast<xcb_atom_t>(net_wm_ping)) != atoms + n;
        }
        std::free(reply);
      }
      auto* node = xcb_query_tree_reply(conn, tree, nullptr);
      Window parent = node ? node->parent : None;
      std::free(node);
      if (pings) return w;
      w = parent;
    }
    return None;
  }

  // The reader of the window that has the focus now, found or added.
  void follow_focus() {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(dpy, &focus, &revert);
    auto& readers = ledger.readers;
    // Windows that have read all we sent them need no more watching.
    std::erase_if(readers, [&](const Reader& r) { return r.read >= r.sent && r.focus != focus; });
    auto it = std::find_if(readers.begin(), readers.end(), [&](const Reader& r) { return r.focus == focus; });
    if (it == readers.end()) {
      readers.push_back(Reader{focus, ping_window(focus), ledger.sent, ledger.sent, ledger.sent});
      it = readers.end() - 1;
    }
    reader = static_cast<std::size_t>(it - readers.begin());
  }

  // Sends a ping to `window` and waits for its answer until `deadline`: true when it
  // answered or is gone (nothing it has yet to read matters then), false when it did not
  // answer in time; the error typing_stopped when stopped.
  Result<bool> ping(Window window, Clock::time_point deadline, const std::function<bool()>& give_up) {
    const Window root = DefaultRootWindow(dpy);
    xcb_connection_t* conn = XGetXCBConnection(dpy);
    // GTK and Chromium answer with SubstructureNotifyMask, Qt 5 with StructureNotifyMask.
    XSelectInput(dpy, root, SubstructureNotifyMask | StructureNotifyMask);
    const std::uint32_t stamp = ++ping_stamp;
    xcb_client_message_event_t e{};
    e.response_type = XCB_CLIENT_MESSAGE;
    e.format = 32;
    e.window = static_cast<xcb_window_t>(window);
    e.type = static_cast<xcb_atom_t>(wm_protocols);
    e.data.data32[0] = static_cast<std::uint32_t>(net_wm_ping);
    e.data.data32[1] = stamp;
    e.data.data32[2] = static_cast<std::uint32_t>(window);
    auto sent = xcb_send_event_checked(conn, 0, static_cast<xcb_window_t>(window), XCB_EVENT_MASK_NO_EVENT,
                                       reinterpret_cast<const char*>(&e));
    auto gone = [&](xcb_void_cookie_t cookie) {
      xcb_generic_error_t* error = xcb_request_check(conn, cookie);
      std::free(error);
      return error != nullptr;
    };
    Result<bool> answer = gone(sent);
    pollfd fd{ConnectionNumber(dpy), POLLIN, 0};
    auto next_look = Clock::now() + kGoneLook;
    while (!*answer) {
      while (XPending(dpy)) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (ev.type == ClientMessage && ev.xclient.message_type == wm_protocols && ev.xclient.format == 32 &&
            static_cast<Atom>(ev.xclient.data.l[0]) == net_wm_ping &&
            static_cast<std::uint32_t>(ev.xclient.data.l[1]) == stamp &&
            static_cast<Window>(ev.xclient.data.l[2]) == window)
          answer = true;
      }
      if (*answer) break;
      if (stop.requested()) {
        answer = tl::unexpected(typing_stopped());
        break;
      }
      auto now = Clock::now();
      if (now >= deadline || (give_up && give_up())) break;
      if (now >= next_look) {
        // A window closed meanwhile never answers.
        next_look = now + kGoneLook;
        auto geometry = xcb_get_geometry_reply(conn, xcb_get_geometry(conn, static_cast<xcb_window_t>(window)), nullptr);
        std::free(geometry);
        if (!geometry) answer = true;
        continue;
      }
      auto slice = std::min<Clock::duration>(deadline - now, kStopPoll);
      poll(&fd, 1, static_cast<int>(std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(slice).count())));
    }
    XSelectInput(dpy, root, NoEventMask);
    return answer;
  }

  // Asks `r` whether it has read every key event sent to it, by a ping bounded by
  // `latest`: true when it answered. A busy window may first have to handle every key it
  // was sent since it last had time to catch up (Reader::patience); one that does not
  // answer in that time is estimated from then on.
  Result<bool> confirm(Reader& r, Clock::time_point latest, const std::function<bool()>& give_up = {}) {
    const std::uint64_t sent = r.sent;
    const auto asked = Clock::now();
    // Closing, nothing waits for the answer: wait for it as long as allowed.
    auto bound = closing ? kLongestPing : r.patience();
    auto deadline = std::min<Clock::time_point>(latest, asked + bound);
    auto answered = ping(r.pinged, deadline, give_up);
    if (!answered) return answered;
    if (*answered) {
      r.read = sent;
    } else if (Clock::now() >= deadline && deadline < latest) {
      r.silent = true;
      keyboard_log.info("[inject] window 0x{:x} did not answer a ping; estimating when it reads its keys", r.pinged);
    }
    return answered;
  }

  // Waits until every window has read our key events up to the count `upto`: known at
  // once where an earlier answer says so, else asked with a ping (bounded by `latest`),
  // else estimated to be so at `estimate`. The error typing_stopped when stopped.
  Result<void> await_read(std::uint64_t upto, Clock::time_point estimate, Clock::time_point latest,
                          const std::function<bool()>& give_up = {}) {
    XSync(dpy, False);  // every key event is on the server before anyone is asked
    bool estimated = false;
    for (auto& r : ledger.readers) {
      if (r.read >= std::min(upto, r.sent)) continue;
      if (r.pinged != None && !r.silent) {
        auto answered = confirm(r, latest, give_up);
        if (!answered) return tl::unexpected(answered.error());
        if (*answered) continue;
        if (give_up && give_up()) return {};
      }
      estimated = true;
    }
    if (!estimated) return {};
    estimate = std::min(estimate, latest);
    if (estimate > Clock::now())
      keyboard_log.debug("[inject] waiting {} ms for the receiver to read its keys",
                         std::chrono::duration_cast<std::chrono::milliseconds>(estimate - Clock::now()).count());
    if (auto slept = sleep_until(estimate, give_up); !slept) return slept;
    // Taken as read from then on; an estimate is all such a window allows.
    for (auto& r : ledger.readers)
      if (r.pinged == None || r.silent) r.read = std::max(r.read, std::min(upto, r.sent));
    return {};
  }

  // Sleeps until `until`, or until `give_up` holds; the error typing_stopped when stopped.
  Result<void> sleep_until(Clock::time_point until, const std::function<bool()>& give_up = {}) const {
    while (Clock::now() < until) {
      if (stop.requested()) return tl::unexpected(typing_stopped());
      if (give_up && give_up()) return {};
      std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), kStopPoll));
    }
    return {};
  }

  // Whether every window has read our key events up to `upto`, as far as known without
  // asking; windows that cannot tell count as having read them by `estimate`.
  bool known_read(std::uint64_t upto, Clock::time_point estimate) const {
    for (const auto& r : ledger.readers) {
      if (r.read >= std::min(upto, r.sent)) continue;
      if (r.pinged != None && !r.silent) return false;
      if (Clock::now() < estimate) return false;
    }
    return true;
  }

  static bool still_ours(const XkbDescRec& map, const SpareKey& s) {
    auto* desc = const_cast<XkbDescPtr>(&map);
    if (XkbKeyNumGroups(desc, s.keycode) != 1 || XkbKeyGroupWidth(desc, s.keycode, 0) != s.width) return false;
    KeySym* syms = XkbKeySymsPtr(desc, s.keycode);
    for (int i = 0; i < s.width; ++i)
      if (syms[i] != s.syms[static_cast<std::size_t>(i)]) return false;
    return true;
  }

  KeyCode modifier_key(const Op& op, KeySym ks, unsigned mask) const {
    auto* desc = op.map.get();
    for (int k = desc->min_key_code; k <= desc->max_key_code; ++k) {
      if (op.off_limits[k] || !(desc->map->modmap[k] & mask)) continue;
      if (XkbKeyNumSyms(desc, k) > 0 && XkbKeySymsPtr(desc, k)[0] == ks) return static_cast<KeyCode>(k);
    }
    return 0;
  }

  bool in_pool(KeyCode k) const {
    return std::any_of(pool.begin(), pool.end(), [&](const SpareKey& s) { return s.keycode == k; });
  }

  static bool needed_in(const SpareKey& s, std::span<const char32_t> ahead) {
    for (char32_t c : ahead)
      if (std::find(s.syms.begin(), s.syms.begin() + s.width, keysym_for(c)) != s.syms.begin() + s.width) return true;
    return false;
  }

  void refresh_pool(const Op& op, std::span<const char32_t> ahead) {
    const XkbDescRec& map = *op.map;
    auto blank = x11::highest_blank_key(map);
    std::vector<SpareKey> kept;
    for (auto& s : pool) {
      bool has = x11::key_has_symbols(map, s.keycode);
      if (s.bound()) {
        // A new keymap (setxkbmap) wipes our bindings; someone else's binding evicts the key.
        if (!has) s.width = 0, s.syms = {};
        else if (!still_ours(map, s)) continue;
      } else if (has || (blank && *blank == s.keycode)) {
        continue;
      }
      kept.push_back(s);
    }
    pool = std::move(kept);
    for (int k = map.min_key_code; k <= map.max_key_code; ++k) {
      auto kc = static_cast<KeyCode>(k);
      if (x11::key_has_symbols(map, kc) || (blank && *blank == kc) || op.off_limits[k] || in_pool(kc)) continue;
      pool.push_back(SpareKey{kc});
    }
    auto now = Clock::now();
    std::vector<SpareKey*> stale;
    for (auto& s : pool)
      if (s.bound() && now - s.last_read() >= kUnbindAge && known_read(s.last_used(), s.last_read() + kUnbindAge) &&
          !needed_in(s, ahead))
        s.width = 0, s.syms = {}, stale.push_back(&s);
    write_keys(op, stale);
  }

  int type_named(const Op& op, Atom name) const {
    if (name == None) return -1;
    for (int i = 0; i < op.map->map->num_types; ++i)
      if (op.map->map->types[i].name == name && op.map->map->types[i].num_levels == 4) return i;
    return -1;
  }

  Result<Op> begin(std::span<const char32_t> ahead) {
    Op op;
    op.map = x11::load_keymap(dpy);
    if (!op.map || !op.map->map) return fail("Failed to read the keyboard map");
    XkbStateRec state;
    if (XkbGetState(dpy, XkbUseCoreKbd, &state) != Success) return fail("Failed to read the keyboard state");
    op.group = state.group;
    op.locked = state.locked_mods;
    if (op.locked & LockMask) {
      XkbLockModifiers(dpy, XkbUseCoreKbd, LockMask, 0);
      op.caps_unlocked = true;
      op.locked &= ~LockMask;
    }
    char down[32];
    XQueryKeymap(dpy, down);
    for (int k = 0; k < 256; ++k) op.off_limits[k] = down[k / 8] & (1 << (k % 8));
    x11::release_held_modifiers(dpy, *op.map);
    follow_focus();

    refresh_pool(op, ahead);

    op.level3 = x11::modifier_mask_of(*op.map, XK_ISO_Level3_Shift);
    op.shift_key = modifier_key(op, XK_Shift_L, ShiftMask);
    if (!op.shift_key) op.shift_key = modifier_key(op, XK_Shift_R, ShiftMask);
    if (op.level3) op.level3_key = modifier_key(op, XK_ISO_Level3_Shift, op.level3);

    // Four characters per spare key where the keymap has a Level3 key, else two.
    int four = type_named(op, four_level);
    if (op.shift_key && op.level3_key && four >= 0) {
      op.levels = {0, ShiftMask, op.level3, ShiftMask | op.level3};
      op.spare_type = four;
    } else if (op.shift_key) {
      op.levels = {0, ShiftMask};
      op.spare_type = XkbTwoLevelIndex;
    } else {
      op.levels = {0};
    }

    std::set<std::pair<KeyCode, unsigned>> avoid;
    for (const auto& chord : avoided ? avoided() : std::vector<KeyChord>{}) {
      auto name = x11::xkb_key_name(chord.code);
      if (!name) continue;
      if (KeyCode kc = x11::keycode_by_name(*op.map, *name)) avoid.insert({kc, x11::chord_mask(*op.map, chord.modifiers)});
    }

    std::vector<unsigned> levels{0};
    if (op.shift_key) levels.push_back(ShiftMask);
    if (op.level3_key) levels.push_back(op.level3);
    if (op.shift_key && op.level3_key) levels.push_back(ShiftMask | op.level3);
    const XkbDescRec& map = *op.map;
    for (unsigned mods : levels) {
      for (int k = map.min_key_code; k <= map.max_key_code; ++k) {
        auto kc = static_cast<KeyCode>(k);
        if (op.off_limits[k] || in_pool(kc) || avoid.count({kc, mods})) continue;
        unsigned consumed = 0;
        KeySym ks = NoSymbol;
        unsigned st = XkbBuildCoreState(mods | op.locked, op.group);
        if (!XkbTranslateKeyCode(op.map.get(), kc, st, &consumed, &ks) || ks == NoSymbol) continue;
        char32_t cp = xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(ks));
        if (cp != 0) op.strokes.emplace(cp, Stroke{kc, mods});
      }
    }
    return op;
  }

  void end(const Op& op) {
    if (op.caps_unlocked) XkbLockModifiers(dpy, XkbUseCoreKbd, LockMask, LockMask);
    XSync(dpy, False);
  }

  void tap(const Op& op, Stroke s) {
    const bool shift = s.mods & ShiftMask, level3 = op.level3 && (s.mods & op.level3);
    if (shift) XTestFakeKeyEvent(dpy, op.shift_key, True, CurrentTime);
    if (level3) XTestFakeKeyEvent(dpy, op.level3_key, True, CurrentTime);
    XTestFakeKeyEvent(dpy, s.keycode, True, CurrentTime);
    XTestFakeKeyEvent(dpy, s.keycode, False, CurrentTime);
    // The modifiers' presses are key events the receiver handles too.
    auto& drained = ledger.drained;
    drained = std::max(drained, Clock::now()) + (1 + shift + level3) * kEventBudget;
    Reader& r = ledger.readers[reader];
    const auto now = Clock::now();
    if (now - r.last_key_at > r.patience()) r.busy_from = ledger.sent;
    r.last_key_at = now;
    ledger.sent += 1 + shift + level3;
    r.sent = ledger.sent;
    if (level3) XTestFakeKeyEvent(dpy, op.level3_key, False, CurrentTime);
    if (shift) XTestFakeKeyEvent(dpy, op.shift_key, False, CurrentTime);
    if (s.spare) s.spare->read_by[s.level] = drained, s.spare->used[s.level] = ledger.sent;
  }

  const Stroke* layout_stroke(const Op& op, char32_t cp) const {
    auto it = op.strokes.find(cp == U'\n' ? U'\r' : cp);
    return it == op.strokes.end() ? nullptr : &it->second;
  }

  std::optional<Stroke> bound_stroke(const Op& op, KeySym ks) {
    for (auto& s : pool)
      for (std::size_t l = 0; l < op.levels.size() && l < static_cast<std::size_t>(s.width); ++l)
        if (s.syms[l] == ks) return Stroke{s.keycode, op.levels[l], &s, l};
    return std::nullopt;
  }

  // Binds the characters of `ahead` (the text from the character to type now on) that
  // need spare keys, as many as the spare keys hold, in one change of the keymap. Keys
  // holding characters of that stretch stay; the others are rebound once settled.
  Result<void> bind_ahead(const Op& op, std::span<const char32_t> ahead) {
    struct Slot {
      SpareKey* key;
      std::size_t level;
    };
    std::vector<Slot> slots;
    for (auto& s : pool)
      for (std::size_t l = 0; l < op.levels.size(); ++l) slots.push_back({&s, l});
    if (slots.empty()) return fail("No spare keycode left to type keysym 0x{:x}", keysym_for(ahead.front()));

    std::vector<KeySym> stretch;
    for (char32_t c : ahead) {
      if (layout_stroke(op, c)) continue;
      KeySym ks = keysym_for(c);
      if (ks == NoSymbol || std::find(stretch.begin(), stretch.end(), ks) != stretch.end()) continue;
      if (stretch.size() == slots.size()) break;
      stretch.push_back(ks);
    }
    std::vector<KeySym> wanted;
    for (KeySym ks : stretch)
      if (!bound_stroke(op, ks)) wanted.push_back(ks);
    auto holds_stretch = [&](const Slot& s) {
      return static_cast<int>(s.level) < s.key->width &&
             std::find(stretch.begin(), stretch.end(), s.key->syms[s.level]) != stretch.end();
    };
    std::erase_if(slots, holds_stretch);
    std::stable_sort(slots.begin(), slots.end(),
                     [](const Slot& a, const Slot& b) { return a.key->used[a.level] < b.key->used[b.level]; });
    slots.resize(std::min(slots.size(), wanted.size()));

    // The keys to rebind: not before their last events have been read.
    std::uint64_t last_use = 0;
    Clock::time_point estimate{};
    for (const auto& s : slots) {
      last_use = std::max(last_use, s.key->used[s.level]);
      if (s.key->read_by[s.level] != Clock::time_point{}) estimate = std::max(estimate, s.key->read_by[s.level] + kSettle);
    }
    if (!known_read(last_use, estimate)) {
      keyboard_log.debug("[inject] waiting for the receiver to read {} key events before rebinding {} spare keys",
                         last_use - std::min(last_use, ledger.readers[reader].read), slots.size());
      if (auto read = await_read(last_use, estimate, Clock::time_point::max()); !read) return read;
    }
    std::vector<SpareKey*> changed;
    for (std::size_t i = 0; i < slots.size(); ++i) {
      SpareKey& key = *slots[i].key;
      if (key.width != static_cast<int>(op.levels.size())) {
        for (std::size_t l = static_cast<std::size_t>(std::max(key.width, 0)); l < kMaxLevels; ++l) key.syms[l] = NoSymbol;
        key.width = static_cast<int>(op.levels.size());
      }
      key.syms[slots[i].level] = wanted[i];
      if (std::find(changed.begin(), changed.end(), &key) == changed.end()) changed.push_back(&key);
    }
    write_keys(op, changed);
    keyboard_log.debug("[inject] bound {} characters on {} of {} spare keys",
                       slots.size(), changed.size(), pool.size());
    return taken_in();
  }

  // Waits until the window typed into has taken a new binding in, where it can tell:
  // a key typed before that would be read with the keymap it had.
  Result<void> taken_in() {
    Reader& r = ledger.readers[reader];
    const auto bound = Clock::now();
    XSync(dpy, False);
    if (r.pinged == None || r.silent) return {};
    const auto until = bound + std::min<Clock::duration>(kLongestTakeIn,
                                                         kTakeIn + kTakeInPerRoundTrip * (Clock::now() - bound));
    auto answered = confirm(r, Clock::time_point::max());
    if (!answered) return tl::unexpected(answered.error());
    if (!*answered) return {};
    return sleep_until(until);
  }

  // The key that types ahead[0]: one of the layout's keys if it has one, else a spare key.
  Result<Stroke> stroke_for(const Op& op, std::span<const char32_t> ahead) {
    char32_t cp = ahead.front();
    if (const Stroke* s = layout_stroke(op, cp)) return *s;
    KeySym ks = keysym_for(cp);
    if (ks == NoSymbol) return fail("Cannot type U+{:04X}", static_cast<std::uint32_t>(cp));
    if (auto s = bound_stroke(op, ks)) return *s;
    if (auto bound = bind_ahead(op, ahead); !bound) return tl::unexpected(bound.error());
    if (auto s = bound_stroke(op, ks)) return *s;
    return fail("No spare keycode left to type keysym 0x{:x}", ks);
  }
};

Result<std::unique_ptr<X11Keyboard>> X11Keyboard::open(const std::string& display) {
  auto impl = std::make_unique<Impl>();
  impl->dpy = XOpenDisplay(display.empty() ? nullptr : display.c_str());
  if (!impl->dpy) return fail("Failed to open X display {}", display.empty() ? "(DISPLAY)" : display);
  int ignored;
  if (!XTestQueryExtension(impl->dpy, &ignored, &ignored, &ignored, &ignored))
    return fail("The X server has no XTEST extension");
  int opcode, event, error, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (!XkbQueryExtension(impl->dpy, &opcode, &event, &error, &major, &minor))
    return fail("The X server has no XKB extension");
  impl->utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  impl->four_level = XInternAtom(impl->dpy, "FOUR_LEVEL", True);
  impl->wm_protocols = XInternAtom(impl->dpy, "WM_PROTOCOLS", False);
  impl->net_wm_ping = XInternAtom(impl->dpy, "_NET_WM_PING", False);
  // Distinct from the stamps of earlier keyboards, whose late answers may still come.
  impl->ping_stamp = static_cast<std::uint32_t>(Clock::now().time_since_epoch().count());
  impl->adopt_handover();
  return std::unique_ptr<X11Keyboard>(new X11Keyboard(std::move(impl)));
}

X11Keyboard::X11Keyboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11Keyboard::~X11Keyboard() = default;

void X11Keyboard::avoid(std::function<std::vector<KeyChord>()> chords) { impl_->avoided = std::move(chords); }

void X11Keyboard::watch(StopCheck check) { impl_->stop = check; }

void X11Keyboard::hand_over() { impl_->hand_over(); }

void X11Keyboard::expect_text(std::string_view utf8) {
  Utf8Locale scoped(impl_->utf8);
  impl_->upcoming = decode(utf8).value_or(std::vector<char32_t>{});
}

KeyOutcome X11Keyboard::type_text(std::string_view utf8) {
  Utf8Locale scoped(impl_->utf8);
  auto decoded = decode(utf8);
  if (!decoded) return {0, Error{"Invalid UTF-8 in the text to type"}};
  std::vector<char32_t> ahead = std::move(*decoded);
  const std::size_t count = ahead.size();
  if (count == 0) return {};
  // The announced passage goes on after this slice: bind for it too.
  auto& upcoming = impl_->upcoming;
  if (upcoming.size() >= count && std::equal(ahead.begin(), ahead.end(), upcoming.begin())) {
    upcoming.erase(upcoming.begin(), upcoming.begin() + static_cast<std::ptrdiff_t>(count));
    ahead.insert(ahead.end(), upcoming.begin(), upcoming.end());
  } else {
    upcoming.clear();
  }
  auto op = impl_->begin(ahead);
  if (!op) return {0, op.error()};
  KeyOutcome out;
  for (; out.done < count; ++out.done) {
    if (impl_->stop.requested()) {
      out.error = typing_stopped();
      break;
    }
    auto stroke = impl_->stroke_for(*op, std::span<const char32_t>(ahead).subspan(out.done));
    if (!stroke) {
      out.error = stroke.error();
      break;
    }
    impl_->tap(*op, *stroke);
  }
  impl_->end(*op);
  if (out.error && out.error->is(ErrorKind::Cancelled))
    keyboard_log.info("[inject] typing stopped after {} characters: {}", out.done, out.error->message);
  else if (out.error)
    keyboard_log.error("[inject] typing stopped after {} characters: {}", out.done, out.error->message);
  return out;
}

KeyOutcome X11Keyboard::press_backspace(std::size_t count) {
  if (count == 0) return {};
  const char32_t backspace[] = {0x08};
  auto op = impl_->begin(backspace);
  if (!op) return {0, op.error()};
  KeyOutcome out;
  auto stroke = impl_->stroke_for(*op, backspace);
  if (!stroke) {
    out.error = stroke.error();
  } else {
    for (; out.done < count && !impl_->stop.requested(); ++out.done) impl_->tap(*op, *stroke);
    if (out.done < count) out.error = typing_stopped();
  }
  impl_->end(*op);
  return out;
}

std::optional<std::uint64_t> X11Keyboard::focused_window() {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(impl_->dpy, &focus, &revert);
  return static_cast<std::uint64_t>(focus);
}

}  // namespace mirovane::platform
