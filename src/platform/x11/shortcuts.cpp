#include "platform/x11/shortcuts.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>

#include "platform/handle.hpp"
#include "platform/log.hpp"
#include "platform/x11/keymap.hpp"

namespace mirovane::platform {
namespace {

const log::Logger hotkey_log{"mirovane_client_lib::hotkey"};

struct Grab {
  KeyChord chord;
  KeyCode keycode = 0;
  unsigned mask = 0;
  bool armed = false;
};

struct Held {
  KeyChord chord;
  KeyCode keycode;
};

// The steady clock's count when a press last gave the keyboard back.
std::atomic<std::chrono::steady_clock::rep> last_grab_at{0};

}  // namespace

struct X11Shortcuts::Impl {
  Display* dpy = nullptr;
  xcb_connection_t* conn = nullptr;
  Window root = 0;
  int xi_opcode = 0;
  int xkb_event = 0;
  int wake_fd = -1;
  Handler handler;
  std::thread thread;
  std::thread::id thread_id;
  std::atomic<bool> stopping{false};

  std::mutex tasks_m;
  std::deque<std::function<void()>> tasks;
  bool ended = false;  // the listener is gone: nothing handed over runs any more

  mutable std::mutex registered_m;
  std::vector<KeyChord> registered_copy;

  // Listener thread only.
  std::vector<Grab> grabs;
  std::optional<Held> held;
  std::map<KeyCode, int> raw_press_source;  // keycode -> slave device of its last raw press
  unsigned numlock = 0;

  ~Impl() {
    if (dpy) XCloseDisplay(dpy);
    if (wake_fd >= 0) close(wake_fd);
  }

  // Runs `fn` on the listener thread and waits for it.
  Result<void> on_listener(std::function<Result<void>()> fn) {
    if (std::this_thread::get_id() == thread_id) return fn();
    auto task = std::make_shared<std::packaged_task<Result<void>()>>(std::move(fn));
    auto result = task->get_future();
    {
      std::scoped_lock l(tasks_m);
      if (ended) return fail("The shortcut listener has stopped");
      tasks.emplace_back([task] { (*task)(); });
    }
    wake();
    return result.get();
  }

  void post(std::function<void()> fn) {
    {
      std::scoped_lock l(tasks_m);
      if (ended) return;
      tasks.push_back(std::move(fn));
    }
    wake();
  }

  void wake() const {
    std::uint64_t one = 1;
    (void)!write(wake_fd, &one, sizeof one);
  }

  void publish() {
    std::vector<KeyChord> copy;
    for (const auto& g : grabs) copy.push_back(g.chord);
    std::scoped_lock l(registered_m);
    registered_copy = std::move(copy);
  }

  std::vector<unsigned> variants() const {
    std::vector<unsigned> v{0, LockMask};
    if (numlock && numlock != LockMask) {
      v.push_back(numlock);
      v.push_back(numlock | LockMask);
    }
    return v;
  }

  // The checked grab reports another client's grab per request (BadAccess) without a
  // process-wide error handler; Xlib's default one would end the process.
  Result<void> arm(Grab& g) {
    if (g.armed) return {};
    std::vector<std::pair<unsigned, xcb_void_cookie_t>> cookies;
    for (unsigned v : variants())
      cookies.emplace_back(v, xcb_grab_key_checked(conn, 0, root, static_cast<uint16_t>(g.mask | v), g.keycode,
                                                   XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    bool refused = false;
    std::vector<unsigned> taken;
    for (auto& [v, cookie] : cookies) {
      if (xcb_generic_error_t* e = xcb_request_check(conn, cookie)) {
        refused = true;
        free(e);
      } else {
        taken.push_back(v);
      }
    }
    if (refused) {
      for (unsigned v : taken) xcb_ungrab_key(conn, g.keycode, root, static_cast<uint16_t>(g.mask | v));
      xcb_flush(conn);
      return fail("HotKey already registered: {}", describe(g.chord));
    }
    g.armed = true;
    return {};
  }

  void disarm(Grab& g) {
    if (!g.armed) return;
    for (unsigned v : variants()) xcb_ungrab_key(conn, g.keycode, root, static_cast<uint16_t>(g.mask | v));
    xcb_flush(conn);
    g.armed = false;
  }

  Result<void> resolve(Grab& g, const x11::Keymap& map) {
    auto name = x11::xkb_key_name(g.chord.code);
    if (!name) return fail("Unsupported key for a shortcut: {}", g.chord.code);
    // Never XKeysymToKeycode: it answers 0 for letters missing from the layout (ru), and a
    // grab of keycode 0 is AnyKey, which would swallow every key with these modifiers.
    KeyCode kc = map ? x11::keycode_by_name(*map, *name) : 0;
    if (kc == 0) return fail("The keyboard has no key {} for the shortcut {}", *name, describe(g.chord));
    g.keycode = kc;
    g.mask = x11::chord_mask(*map, g.chord.modifiers);
    return {};
  }

  Result<void> do_register(const KeyChord& chord) {
    for (const auto& g : grabs)
      if (g.chord == chord) return fail("HotKey already registered: {}", describe(chord));
    auto map = x11::load_keymap(dpy);
    if (map) numlock = x11::modifier_mask_of(*map, XK_Num_Lock);
    Grab g{chord};
    if (auto r = resolve(g, map); !r) return r;
    if (auto r = arm(g); !r) return r;
    XSync(dpy, False);
    grabs.push_back(std::move(g));
    publish();
    hotkey_log.info("Registered shortcut {}", describe(chord));
    return {};
  }

  Result<void> do_unregister(const KeyChord& chord) {
    auto it = std::find_if(grabs.begin(), grabs.end(), [&](const Grab& g) { return g.chord == chord; });
    if (it == grabs.end()) return fail("HotKey not registered: {}", describe(chord));
    disarm(*it);
    grabs.erase(it);
    publish();
    XSync(dpy, False);
    if (held && held->chord == chord) {
      // The dictation of a chord that no longer exists would otherwise never end.
      held.reset();
      post([this, chord] { handler(chord, KeyState::Released); });
    }
    return {};
  }

  // A new layout or key mapping may move the keys: look them up again and re-grab where
  // something changed (the held key stays ungrabbed until its release).
  void refresh() {
    auto map = x11::load_keymap(dpy);
    if (!map) return;
    const unsigned old_numlock = numlock;
    const unsigned new_numlock = x11::modifier_mask_of(*map, XK_Num_Lock);
    for (auto& g : grabs) {
      Grab probe{g.chord};
      if (!resolve(probe, map)) continue;
      if (probe.keycode == g.keycode && probe.mask == g.mask && new_numlock == old_numlock) continue;
      numlock = old_numlock;
      disarm(g);
      g.keycode = probe.keycode;
      g.mask = probe.mask;
      numlock = new_numlock;
      if (held && held->chord == g.chord) continue;
      if (auto r = arm(g); !r)
        hotkey_log.warn("Shortcut {} lost after a keymap change: {}", describe(g.chord), r.error().message);
    }
    numlock = new_numlock;
  }

  // Moves the key's auto-repeat onto a key without symbols and ends it there: turning
  // repeat off does not stop a repeat that already runs.
  void stop_repeat(KeyCode pressed, const x11::Keymap& map) {
    auto blank = map ? x11::highest_blank_key(*map) : std::nullopt;
    if (!blank) return;
    std::vector<int> devices;
    if (auto it = raw_press_source.find(pressed); it != raw_press_source.end()) {
      devices.push_back(it->second);
    } else {
      int n = 0;
      Owned<XIDeviceInfo, XIFreeDeviceInfo> info(XIQueryDevice(dpy, XIAllDevices, &n));
      for (int i = 0; info && i < n; ++i)
        if (info.get()[i].use == XISlaveKeyboard) devices.push_back(info.get()[i].deviceid);
    }
    for (int id : devices) {
      XDevice* dev = XOpenDevice(dpy, static_cast<XID>(id));
      if (!dev) continue;
      XTestFakeDeviceKeyEvent(dpy, dev, *blank, True, nullptr, 0, CurrentTime);
      XTestFakeDeviceKeyEvent(dpy, dev, *blank, False, nullptr, 0, CurrentTime);
      XCloseDevice(dpy, dev);
    }
  }

  void on_press(const XKeyEvent& ev) {
    if (held) return;  // a repeat, or another chord while one is held
    auto it = std::find_if(grabs.begin(), grabs.end(), [&](const Grab& g) {
      return g.armed && g.keycode == ev.keycode && (ev.state & ~(LockMask | numlock) & 0xFF) == g.mask;
    });
    if (it == grabs.end()) return;
    held = Held{it->chord, static_cast<KeyCode>(ev.keycode)};
    // Keep our own typing (or a repeat) from re-entering the grab.
    disarm(*it);
    // While the keyboard is still ours, so that the key ending the repeat comes to us and
    // not to the focused window: an input method takes it for a key of the user's (IBus's
    // pinyin engine switched between Chinese and English on it).
    auto map = x11::load_keymap(dpy);
    stop_repeat(static_cast<KeyCode>(ev.keycode), map);
    XSync(dpy, False);
    // Then give the keyboard back so typed text reaches the focused window. The modifiers
    // held stay as the user holds them: a key-up of ours would take them from the user's
    // next key (the same shortcut pressed again would come as a bare letter).
    XUngrabKeyboard(dpy, ev.time);
    XSync(dpy, False);
    last_grab_at.store(std::chrono::steady_clock::now().time_since_epoch().count());
    handler(it->chord, KeyState::Pressed);
  }

  void on_release(KeyCode keycode) {
    if (!held || held->keycode != keycode) return;
    KeyChord chord = held->chord;
    held.reset();
    for (auto& g : grabs)
      if (g.chord == chord) {
        if (auto r = arm(g); !r) hotkey_log.warn("Could not re-arm shortcut {}: {}",
                                                 describe(chord), r.error().message);
      }
    XSync(dpy, False);
    handler(chord, KeyState::Released);
  }

  void handle(XEvent& ev) {
    if (ev.type == KeyPress) return on_press(ev.xkey);
    if (ev.type == KeyRelease) return on_release(static_cast<KeyCode>(ev.xkey.keycode));
    if (ev.type == xkb_event) {
      auto* xkb = reinterpret_cast<XkbAnyEvent*>(&ev);
      if (xkb->xkb_type == XkbNewKeyboardNotify || xkb->xkb_type == XkbMapNotify) refresh();
      return;
    }
    if (ev.type == GenericEvent && ev.xcookie.extension == xi_opcode && XGetEventData(dpy, &ev.xcookie)) {
      auto* raw = static_cast<XIRawEvent*>(ev.xcookie.data);
      if (ev.xcookie.evtype == XI_RawKeyPress)
        raw_press_source[static_cast<KeyCode>(raw->detail)] = raw->sourceid;
      else if (ev.xcookie.evtype == XI_RawKeyRelease)
        on_release(static_cast<KeyCode>(raw->detail));
      XFreeEventData(dpy, &ev.xcookie);
    }
  }

  void run_tasks() {
    while (true) {
      std::function<void()> task;
      {
        std::scoped_lock l(tasks_m);
        if (tasks.empty()) return;
        task = std::move(tasks.front());
        tasks.pop_front();
      }
      task();
    }
  }

  void loop() {
    pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake_fd, POLLIN, 0}};
    while (!stopping.load()) {
      run_tasks();
      while (XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        handle(ev);
      }
      {
        std::scoped_lock l(tasks_m);
        if (!tasks.empty()) continue;
      }
      if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[1].revents & POLLIN) {
        std::uint64_t n;
        (void)!read(wake_fd, &n, sizeof n);
      }
    }
    for (auto& g : grabs) disarm(g);
    XSync(dpy, False);
    // What was handed over before the end still runs, so that nobody waits for it in vain.
    std::deque<std::function<void()>> last;
    {
      std::scoped_lock l(tasks_m);
      ended = true;
      last.swap(tasks);
    }
    for (auto& task : last) task();
  }
};

Result<std::unique_ptr<X11Shortcuts>> X11Shortcuts::start(Handler handler, const std::string& display) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  impl->dpy = XOpenDisplay(display.empty() ? nullptr : display.c_str());
  if (!impl->dpy) return fail("Failed to open X display {}", display.empty() ? "(DISPLAY)" : display);
  impl->conn = XGetXCBConnection(impl->dpy);
  impl->root = DefaultRootWindow(impl->dpy);

  int opcode, event, error, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (!XkbQueryExtension(impl->dpy, &opcode, &impl->xkb_event, &error, &major, &minor))
    return fail("The X server has no XKB extension");
  if (!XQueryExtension(impl->dpy, "XInputExtension", &impl->xi_opcode, &event, &error))
    return fail("The X server has no XInput extension");
  int xi_major = 2, xi_minor = 2;
  if (XIQueryVersion(impl->dpy, &xi_major, &xi_minor) != Success) return fail("The X server lacks XInput 2.2");
  int ignored;
  if (!XTestQueryExtension(impl->dpy, &ignored, &ignored, &ignored, &ignored))
    return fail("The X server has no XTEST extension");

  // Without this a held key sends release/press pairs; with it one press, then repeats.
  Bool supported = False;
  XkbSetDetectableAutoRepeat(impl->dpy, True, &supported);
  XkbSelectEvents(impl->dpy, XkbUseCoreKbd, XkbNewKeyboardNotifyMask | XkbMapNotifyMask,
                  XkbNewKeyboardNotifyMask | XkbMapNotifyMask);
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_RawKeyRelease);
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
  XISelectEvents(impl->dpy, impl->root, &mask, 1);
  XSync(impl->dpy, False);

  impl->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake_fd < 0) return fail("eventfd failed");
  std::promise<void> started;
  auto ready = started.get_future();
  Impl* raw = impl.get();
  try {
    raw->thread = std::thread([raw, &started] {
      raw->thread_id = std::this_thread::get_id();
      started.set_value();
      raw->loop();
    });
  } catch (const std::system_error&) {
    return fail("failed to spawn the shortcut listener thread");
  }
  ready.wait();
  return std::unique_ptr<X11Shortcuts>(new X11Shortcuts(std::move(impl)));
}

X11Shortcuts::X11Shortcuts(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::chrono::steady_clock::time_point X11Shortcuts::last_grab() {
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_grab_at.load()));
}

X11Shortcuts::~X11Shortcuts() { stop(); }

void X11Shortcuts::stop() {
  impl_->stopping.store(true);
  impl_->wake();
  if (impl_->thread.joinable()) impl_->thread.join();
}

Result<void> X11Shortcuts::register_chord(const KeyChord& chord) {
  return impl_->on_listener([this, chord] { return impl_->do_register(chord); });
}

Result<void> X11Shortcuts::unregister_chord(const KeyChord& chord) {
  return impl_->on_listener([this, chord] { return impl_->do_unregister(chord); });
}

void X11Shortcuts::post(std::function<void()> fn) { impl_->post(std::move(fn)); }

std::vector<KeyChord> X11Shortcuts::registered() const {
  std::scoped_lock l(impl_->registered_m);
  return impl_->registered_copy;
}

}  // namespace mirovane::platform
