#include "platform/ibus/keyboard.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <ibus.h>

#include <fstream>

#include "platform/ibus/landing.hpp"
#include "platform/log.hpp"
#include "platform/x11/keyboard.hpp"
#include "platform/x11/strokes.hpp"
#include "platform/x11/window_process.hpp"
#include "platform/x11/readers.hpp"
#include "platform/x11/shortcuts.hpp"

namespace mirovane::platform {
namespace ibus {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const log::Logger ibus_log{"mirovane_client_lib::injector"};

// How long our engine may take to be switched in and handed the focused context (an
// engine written in Python, as Anthy is, took seconds to go out on a loaded machine).
constexpr auto kSwitchWait = 10s;
// A context that is not focused yet when ours comes in (a window given the focus a
// moment ago tells IBus a little later) is waited for this long.
constexpr auto kFocusSettle = 1s;
// Firefox takes its input context's focus away and back a few times after its window
// regains the X focus (as at the shortcut's press, which grabs the keyboard for a moment),
// the last time once the page has answered: keys forwarded meanwhile go nowhere. Its
// context is used once it kept the focus this long, waited for up to kFocusQuietLimit.
// That wait is for a window whose focus moved since our engine came in, or that lost the
// keyboard to a press of the shortcut less than kFocusQuietLimit ago; otherwise the
// focus our engine was handed as it came in is the window's settled one.
constexpr auto kFocusQuiet = 300ms;
constexpr auto kFocusQuietLimit = 3s;
// Ours stays in between the bursts of a passage and is switched out this long after the
// last of them; the next result of a dictation comes seconds later, after the user's
// engine is back.
constexpr auto kLinger = 250ms;
// After keys typed past ours: a browser's backlog under load lasted past a second.
constexpr auto kKeysLinger = 3s;
// A window's IBus module hands each key to the engine in and takes the keys back in the
// order the answers come: a key of the user's handed to ours just before ours goes out,
// answered late on a loaded machine, came after the next key, which the user's engine
// answered at once ("da" for "ad"), once as the dictation ended (ours went out at once,
// as the user typed on). Ours goes out once every key it was handed has been answered
// and none came for kUserKeysQuiet, also after a dictation's end, or after
// kUserKeysLimit of keys.
constexpr auto kUserKeysQuiet = 100ms;
constexpr auto kUserKeysLimit = 2s;
// An engine that ends its composition at a focus loss has done so this long after the
// shortcut's press (Anthy, in Python, within tens of milliseconds; the first text of a
// dictation comes later than this anyway).
constexpr auto kCompositionWait = 1s;
// A D-Bus call to the daemon at the program's end.
constexpr int kEndCallMs = 1000;
// A BackSpace, Return or Tab that our engine hands back to a window that erases only by
// keys (Chromium) is handled by the window on a later turn of its loop than text
// committed after it, which would come first: the text waits until our answer is on its
// way (a call to the daemon, which handles our messages in order), then until the window
// has answered two pings, then this long. Without the pings, 250 ms was too short once in
// about 20 loaded runs. Our engine is waited for up to kPassedKeyWait to be handed such
// a key: a window's IBus module waits 15 s (IBus's default) for the framework's answer to
// a key and then takes the key itself, so by then the key is handled one way or the
// other, before the text after it goes.
constexpr auto kPassedKeyHandled = 50ms;
constexpr auto kPassedKeyWait = 16s;

// A line whose reports are checked (Landing): a context that lost the focus is waited
// for this long before a change is sent to it; a report showing a commit, this long at a
// time, up to kLandingLimit in all, mending up to kLandingMends lost changes meanwhile;
// after a focus change, reports come within kReportWait, kReportQuiet apart.
constexpr auto kContextBack = 300ms;
constexpr auto kReportWait = 500ms;
constexpr auto kReportQuiet = 100ms;
constexpr auto kLandingLimit = 3s;
constexpr int kLandingMends = 4;
// A checked line whose reports stopped (its application hangs) when our typing went idle
// is checked once the window reports again, up to this long after our last change to
// it: our engine stays in
// for it meanwhile, while the focus stays on that context and no key of the user's comes.
// What a report shows is acted on once the window has been quiet for kReportWait, and
// only where a report to a second request shows the same line.
constexpr auto kHungWait = 30s;

// The longest run of text committed at once to a program reached over XIM, in bytes of
// UTF-8 (xterm took 240, and dropped 771 whole).
constexpr std::size_t kXimRunBytes = 128;

// The object paths of our engine's instances.
constexpr std::string_view kOurEnginePaths = "/org/freedesktop/IBus/Engine/Dictation/";

// The evdev code IBus passes with a key (the X keycode less 8, on every X server).
constexpr guint kReturnCode = 28, kTabCode = 15, kBackSpaceCode = 14;

// The IBus daemon of this display and our engine on it, served on a thread of its own.
// Process-wide: the program's end switches the user's engine back through it.
class Bus {
 public:
  static Bus& get() {
    static Bus* bus = [] {
      auto* made = new Bus;  // alive until the process ends, exit handlers included
      instance_ = made;
      return made;
    }();
    return *bus;
  }
  // The bus if a keyboard has opened it.
  static Bus* opened() { return instance_.load(); }

  bool connected() {
    std::scoped_lock l(m_);
    return registered_;
  }

  // Where the engine's text goes now: the focused context's path and its kind of client
  // ("fake" when no context has the focus), and a count of focus changes.
  struct Focus {
    std::string path, client;  // the client unknown ("") for the first context an engine meets
    std::uint64_t changes = 0;
    bool real() const { return !path.empty() && client != "fake" && path != fake_path(); }
  };
  // The context IBus gives the focus to where no window of its own has it. The daemon
  // makes it before any other, so it has the first number; an engine told the focus with
  // its kind of client learns it.
  static std::string fake_path() {
    std::scoped_lock l(fake_m_);
    return fake_;
  }
  Focus focus() {
    std::scoped_lock l(m_);
    return focus_;
  }
  // Waits until the focus is one that `fits`, up to `patience`.
  Focus focus_until(const std::function<bool(const Focus&)>& fits, Clock::duration patience) {
    std::unique_lock l(m_);
    cv_.wait_for(l, patience, [&] { return fits(focus_); });
    return focus_;
  }

  // Whether the focus changed since our engine came in and was handed its first one (an
  // instance made for another context counts as a change).
  bool focus_moved_since_switch() {
    std::scoped_lock l(m_);
    return !switched_focus_ || *switched_focus_ != focus_.changes;
  }

  // Waits until a context has had the focus for `quiet` with no change, up to `patience`.
  Focus settled_focus(Clock::duration quiet, Clock::duration patience) {
    std::unique_lock l(m_);
    const auto until = Clock::now() + patience;
    for (auto now = Clock::now(); now < until; now = Clock::now()) {
      if (focus_.real() && now >= focus_changed_at_ + quiet) break;
      cv_.wait_until(l, focus_.real() ? std::min(until, focus_changed_at_ + quiet) : until);
    }
    return focus_;
  }

  // An operation of ours begins: our engine is switched in if it is not, and stays in
  // until end_operation() and a while after. False when it could not be switched in.
  bool begin_operation() {
    {
      std::scoped_lock l(m_);
      if (ending_) return false;
      ++operations_;
      cv_.notify_all();
    }
    std::unique_lock s(switch_m_);
    if (switched_in() || still_in() || switch_in()) return true;
    end_operation();
    return false;
  }
  void end_operation(Clock::duration linger = kLinger) {
    std::scoped_lock l(m_);
    if (operations_ > 0) --operations_;
    restore_at_ = Clock::now() + linger;
    cv_.notify_all();
  }
  // Ours goes out at once (no text for it here); the operation ends.
  void end_operation_now() { end_operation(Clock::duration::zero()); }
  // Keys were typed past ours: it stays in until a window slow to read them has, so
  // that the user's engine meets none of them.
  void end_keys_operation() {
    {
      std::scoped_lock l(m_);
      keys_read_by_ = Clock::now() + kKeysLinger;
    }
    end_operation(kKeysLinger);
  }
  // Typing is over: ours goes out unless an operation is under way or keys typed past it
  // may be unread, once the keys the user types at once after the shortcut's release
  // had the time to reach it (see kUserKeysQuiet).
  void restore_soon() {
    std::scoped_lock l(m_);
    restore_at_ = std::max(Clock::now() + kUserKeysQuiet, keys_read_by_);
    cv_.notify_all();
  }

  // A checked line whose window stopped reporting while our changes went on (its
  // application hangs), as those changes should have left it: once our typing is idle,
  // our engine stays in until the window reports again, and the line is checked and
  // mended as the checks do while typing (Impl::confirm_landing). Each keyboard keeps its
  // own record up to date (none: its line answers again); typing by another keyboard
  // drops it.
  struct Hung {
    std::uint64_t owner = 0;  // the keyboard's id
    std::uint64_t window = 0;
    std::string path;  // its context
    Landing landing;
    std::uint64_t seen = 0;  // the last report judged
    bool away = false;       // its text was held while its context had lost the focus
    std::uint64_t focus_changes = 0;  // the focus's changes at the last change of ours
  };
  void hung_line(std::uint64_t owner, std::optional<Hung> line) {
    std::scoped_lock l(m_);
    if (line) {
      if (!hung_ || hung_->owner != owner || hung_->path != line->path) user_keyed_ = false;
      hung_since_ = Clock::now();
      hung_ = std::move(line);
      hung_->owner = owner;
    } else if (hung_ && hung_->owner == owner) {
      hung_.reset();
    }
    cv_.notify_all();
  }
  void typing_by(std::uint64_t owner) {
    std::scoped_lock l(m_);
    if (hung_ && hung_->owner != owner) {
      ibus_log.debug("[inject] another passage begins: window 0x{:x}'s line is not checked after it goes on",
                     hung_->window);
      hung_.reset();
    }
  }

  // Commits text to the focused context, or forwards a key press and release to it.
  // With `report`, the context is asked to report the text around its cursor after it.
  bool commit(const std::string& utf8, bool report = false) {
    IBusEngine* engine = engine_ref();
    if (!engine) return false;
    ibus_engine_commit_text(engine, ibus_text_new_from_string(utf8.c_str()));
    if (report) ibus_engine_get_surrounding_text(engine, nullptr, nullptr, nullptr);
    g_object_unref(engine);
    return true;
  }

  // What the focused context last reported stands before its cursor on the cursor's line
  // (a context that keeps text around its cursor reports it after each commit, once our
  // engine asked for it), the context's path, and a count of the reports.
  struct Surrounding {
    std::string before, path;
    std::uint64_t seq = 0;
  };
  Surrounding surrounding() {
    std::scoped_lock l(m_);
    return surrounding_;
  }
  // Waits up to `patience` for a report after report `seq` that `fits`; the last report.
  Surrounding surrounding_until(std::uint64_t seq, const std::function<bool(const Surrounding&)>& fits,
                                Clock::duration patience) {
    std::unique_lock l(m_);
    cv_.wait_for(l, patience, [&] { return surrounding_.seq > seq && fits(surrounding_); });
    return surrounding_;
  }
  // Asks the focused context to report again.
  void ask_surrounding() {
    if (IBusEngine* engine = engine_ref()) {
      ibus_engine_get_surrounding_text(engine, nullptr, nullptr, nullptr);
      g_object_unref(engine);
    }
  }
  // Erases `count` characters before the cursor: as one request to the focused context
  // where it edits text around its cursor itself, applied in order with the commits
  // (a forwarded key is queued behind them in GTK and Qt), else as BackSpace keys.
  bool erase(std::size_t count, std::size_t units) {
    if (!edits_surrounding()) return forward_key(IBUS_KEY_BackSpace, kBackSpaceCode, count);
    IBusEngine* engine = engine_ref();
    if (!engine) return false;
    const auto n = static_cast<gint>(units);
    ibus_engine_delete_surrounding_text(engine, -n, static_cast<guint>(n));
    g_object_unref(engine);
    return true;
  }
  // Whether the focused context edits the text around its cursor itself (text views,
  // editors, browsers; not a terminal through XIM).
  bool edits_surrounding() {
    std::scoped_lock l(m_);
    return (capabilities_ & IBUS_CAP_SURROUNDING_TEXT) != 0;
  }

  // BackSpace, Return and Tab presses our engine has passed on since it was made.
  std::uint64_t passed_keys() {
    std::scoped_lock l(m_);
    return passed_keys_;
  }
  // Waits until our engine has passed on `count` such presses, up to `patience`.
  bool passed_keys_reach(std::uint64_t count, Clock::duration patience) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, patience, [&] { return passed_keys_ >= count || !engine_; });
  }

  bool forward_key(guint keyval, guint keycode, std::size_t times) {
    IBusEngine* engine = engine_ref();
    if (!engine) return false;
    for (std::size_t i = 0; i < times; ++i) {
      ibus_engine_forward_key_event(engine, keyval, keycode, 0);
      ibus_engine_forward_key_event(engine, keyval, keycode, IBUS_RELEASE_MASK);
    }
    g_object_unref(engine);
    return true;
  }

  // The input context that has IBus's focus now; "" for none or IBus's own.
  std::string current_context() {
    gchar* current = ibus_bus_current_input_context(bus_);
    std::string path = current ? current : "";
    g_free(current);
    return path == fake_path() ? "" : path;
  }

  // Returns once the daemon has handled every message our engine sent before.
  void sync() { (void)global_engine(); }

  // Returns once the bus thread has handled every message that reached our connection
  // before this call (their handlers are queued on its loop in order of arrival), or
  // after `patience`.
  void handled_received(Clock::duration patience) {
    auto done = std::make_shared<std::promise<void>>();
    auto handled = done->get_future();
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        +[](gpointer p) -> gboolean {
          (*static_cast<std::shared_ptr<std::promise<void>>*>(p))->set_value();
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<std::promise<void>>(done),
        +[](gpointer p) { delete static_cast<std::shared_ptr<std::promise<void>>*>(p); });
    handled.wait_for(patience);
  }

  // The shortcut's key grab has just taken the keyboard focus from the window and given
  // it back: the user's engine shows what it made of its composition soon after this.
  void focus_taken() {
    std::scoped_lock l(m_);
    pressed_at_ = Clock::now();
  }

  // Switches the user's engine back now and keeps ours out from here on.
  void end() {
    {
      std::scoped_lock l(m_);
      ending_ = true;
      cv_.notify_all();
    }
    std::unique_lock s(switch_m_, std::defer_lock);
    if (!s.try_lock_for(std::chrono::milliseconds(kEndCallMs))) return;
    restore();
  }

 private:
  Bus() {
    std::promise<void> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &ready] { serve(ready); });
    started.wait();
    restorer_ = std::thread([this] { restore_when_idle(); });
  }

  void serve(std::promise<void>& ready) {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    ibus_init();
    name_ = "mirovane-typing-" + std::to_string(getpid());
    component_ = "org.mirovane.Typing.P" + std::to_string(getpid());
    bus_ = ibus_bus_new();
    g_signal_connect(bus_, "connected", G_CALLBACK(+[](IBusBus*, gpointer self) { static_cast<Bus*>(self)->enroll(); }),
                     this);
    g_signal_connect(bus_, "disconnected",
                     G_CALLBACK(+[](IBusBus*, gpointer self) { static_cast<Bus*>(self)->lost(); }), this);
    if (ibus_bus_is_connected(bus_)) enroll();
    else ibus_log.debug("[inject] no IBus daemon answers at {}", ibus_get_address() ? ibus_get_address() : "(none)");
    ready.set_value();
    GMainLoop* loop = g_main_loop_new(context_, FALSE);
    g_main_loop_run(loop);
  }

  // Registers our engine's component and factory on a newly connected bus.
  void enroll() {
    if (ibus_bus_request_name(bus_, component_.c_str(), 0) == 0) {
      ibus_log.warn("[inject] IBus refused the name {}: typing goes through keys", component_);
      return;
    }
    // What the user's engine shows as its composition (see switch_in). Engines send it to
    // the whole bus; the daemon has our match rule once it answers the call below.
    g_dbus_connection_signal_subscribe(
        ibus_bus_get_connection(bus_), nullptr, "org.freedesktop.IBus.Engine", nullptr, nullptr, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* member, GVariant* args,
            gpointer self) { static_cast<Bus*>(self)->engine_signal(path, member, args); },
        this, nullptr);
    IBusComponent* component =
        ibus_component_new_varargs("name", component_.c_str(), "description", "Dictation typing", "version", "1",
                                   "license", "", "author", "", "homepage", "", "command-line", "", "textdomain", "", nullptr);
    ibus_component_add_engine(component, ibus_engine_desc_new_varargs("name", name_.c_str(), "longname", "Dictation",
                                                                      "description", "Dictation typing", "language",
                                                                      "other", "license", "", "author", "", "icon", "", "layout", "default", "rank", 0, nullptr));
    const bool ok = ibus_bus_register_component(bus_, component);
    g_object_unref(component);
    if (!ok) {
      ibus_log.warn("[inject] IBus refused our engine: typing goes through keys");
      return;
    }
    if (factory_) g_object_unref(factory_);
    factory_ = ibus_factory_new(ibus_bus_get_connection(bus_));
    g_signal_connect(factory_, "create-engine", G_CALLBACK(+[](IBusFactory*, gchar* name, gpointer self) {
                       return static_cast<Bus*>(self)->create_engine(name);
                     }),
                     this);
    std::scoped_lock l(m_);
    registered_ = true;
  }

  void lost() {
    std::scoped_lock l(m_);
    registered_ = false;
    user_engine_.reset();
    drop_engine();
    focus_ = Focus{{}, {}, focus_.changes + 1};
    cv_.notify_all();
  }

  IBusEngine* create_engine(const gchar* name) {
    if (name_ != name) return nullptr;
    const std::string path = std::string(kOurEnginePaths) + std::to_string(++engines_);
    auto* engine = IBUS_ENGINE(g_object_new(IBUS_TYPE_ENGINE, "engine-name", name, "object-path", path.c_str(),
                                            "connection", ibus_bus_get_connection(bus_), "has-focus-id", TRUE,
                                            nullptr));
    g_signal_connect(engine, "focus-in-id",
                     G_CALLBACK(+[](IBusEngine* e, gchar* path, gchar* client, gpointer self) {
                       static_cast<Bus*>(self)->focused(e, path, client);
                     }),
                     this);
    // A new engine is told its first focus before IBus has read that it can take the
    // context's path: which context it is, is asked after (see switch_in).
    g_signal_connect(engine, "focus-in", G_CALLBACK(+[](IBusEngine* e, gpointer self) {
                       static_cast<Bus*>(self)->focused(e, "?", "");
                     }),
                     this);
    g_signal_connect(engine, "focus-out", G_CALLBACK(+[](IBusEngine* e, gpointer self) {
                       static_cast<Bus*>(self)->unfocused(e, nullptr);
                     }),
                     this);
    g_signal_connect(engine, "focus-out-id", G_CALLBACK(+[](IBusEngine* e, gchar* path, gpointer self) {
                       static_cast<Bus*>(self)->unfocused(e, path);
                     }),
                     this);
    g_signal_connect(engine, "set-surrounding-text",
                     G_CALLBACK(+[](IBusEngine* e, IBusText* text, guint cursor, guint, gpointer self) {
                       static_cast<Bus*>(self)->surrounding(e, text, cursor);
                     }),
                     this);
    g_signal_connect(engine, "set-capabilities", G_CALLBACK(+[](IBusEngine* e, guint caps, gpointer self) {
                       static_cast<Bus*>(self)->capabilities(e, caps);
                     }),
                     this);
    // The user's own keys meanwhile go to the window as they are.
    g_signal_connect(engine, "process-key-event",
                     G_CALLBACK(+[](IBusEngine* e, guint keyval, guint keycode, guint state, gpointer self) -> gboolean {
                       return static_cast<Bus*>(self)->key(e, keyval, keycode, state);
                     }),
                     this);
    g_signal_connect(engine, "destroy", G_CALLBACK(+[](IBusEngine* e, gpointer self) {
                       static_cast<Bus*>(self)->destroyed(e);
                     }),
                     this);
    std::scoped_lock l(m_);
    drop_engine();
    engine_ = IBUS_ENGINE(g_object_ref(engine));
    return engine;
  }

  // A key the focused window hands to our engine: every one goes back to it as it is;
  // BackSpace, Return and Tab presses (those typed past ours among them) are counted. Its
  // time is kept: our engine goes out only once the keys handed to it have been answered.
  gboolean key(IBusEngine*, guint keyval, guint, guint state) {
    const bool modifier = (keyval >= IBUS_KEY_ISO_Lock && keyval <= IBUS_KEY_ISO_Last_Group_Lock) ||
                          (keyval >= IBUS_KEY_Shift_L && keyval <= IBUS_KEY_Hyper_R);
    {
      std::scoped_lock l(m_);
      user_key_at_ = Clock::now();
      if (hung_ && !modifier && !(state & IBUS_RELEASE_MASK)) user_keyed_ = true, cv_.notify_all();
    }
    if (state & IBUS_RELEASE_MASK) return FALSE;
    if (keyval == IBUS_KEY_BackSpace || keyval == IBUS_KEY_Return || keyval == IBUS_KEY_Tab) {
      std::scoped_lock l(m_);
      ++passed_keys_;
      cv_.notify_all();
    }
    return FALSE;
  }

  // A signal of an engine other than ours: its composition shown, changed or hidden.
  void engine_signal(const gchar* path, const gchar* member, GVariant* args) {
    if (!path || std::string_view(path).starts_with(kOurEnginePaths)) return;
    const std::string_view what(member ? member : "");
    std::scoped_lock l(m_);
    if (what == "ShowPreeditText") composition_.shown = true;
    else if (what == "HidePreeditText") composition_.shown = false;
    else if (what != "UpdatePreeditText" || !g_variant_is_of_type(args, G_VARIANT_TYPE("(vubu)"))) return;
    else {
      GVariant* wrapped = g_variant_get_child_value(args, 0);
      GVariant* serialized = g_variant_get_variant(wrapped);
      IBusSerializable* text = ibus_serializable_deserialize(serialized);
      composition_.text = text && IBUS_IS_TEXT(text) ? ibus_text_get_text(IBUS_TEXT(text)) : "";
      if (text) g_object_unref(text);
      g_variant_unref(serialized);
      g_variant_unref(wrapped);
      gboolean shown = FALSE;
      g_variant_get_child(args, 2, "b", &shown);
      composition_.shown = shown;
    }
    cv_.notify_all();
  }

  // Under m_ (held by `l`): the composition the user's engine still shows once it had
  // the time to end it for the shortcut's focus change (the window, or the engine,
  // commits or clears it then). The engine may go on showing it for a while: it answers
  // keys typed before the press, as the shortcut's Shift, on its own schedule, and a
  // busy window tells IBus of its focus loss late.
  std::string held_composition(std::unique_lock<std::mutex>& l) {
    auto open = [&] { return composition_.shown && !composition_.text.empty(); };
    if (open() && pressed_at_) cv_.wait_until(l, *pressed_at_ + kCompositionWait, [&] { return !open(); });
    return open() ? composition_.text : std::string{};
  }


  void focused(IBusEngine* e, const gchar* path, const gchar* client) {
    if (path && client && std::string_view(client) == "fake") {
      std::scoped_lock f(fake_m_);
      fake_ = path;
    }
    std::scoped_lock l(m_);
    if (e != engine_) return;
    ibus_log.debug("[inject] our IBus engine has the focus of {} ({})", path ? path : "", client ? client : "");
    focus_ = Focus{path ? path : "", client ? client : "", focus_.changes + 1};
    focus_changed_at_ = Clock::now();
    cv_.notify_all();
  }
  void surrounding(IBusEngine* e, IBusText* text, guint cursor) {
    const gchar* all = text ? ibus_text_get_text(text) : nullptr;
    if (!all) all = "";
    const glong length = g_utf8_strlen(all, -1);
    const gchar* at = g_utf8_offset_to_pointer(all, std::min<glong>(cursor, length));
    std::scoped_lock l(m_);
    if (e != engine_) return;
    surrounding_ = Surrounding{std::string(all, static_cast<std::size_t>(at - all)), focus_.path, surrounding_.seq + 1};
    ibus_log.debug("[inject] the window reports {} characters before its cursor ({})", std::min<glong>(cursor, length), surrounding_.seq);
    cv_.notify_all();
  }
  void capabilities(IBusEngine* e, guint caps) {
    std::scoped_lock l(m_);
    if (e == engine_) capabilities_ = caps;
  }
  void unfocused(IBusEngine* e, const gchar* path) {
    std::scoped_lock l(m_);
    if (e != engine_ || (path && focus_.path != path)) return;
    ibus_log.debug("[inject] our IBus engine lost the focus of {}", focus_.path);
    focus_ = Focus{{}, {}, focus_.changes + 1};
    focus_changed_at_ = Clock::now();
    cv_.notify_all();
  }
  void destroyed(IBusEngine* e) {
    std::scoped_lock l(m_);
    if (e != engine_) return;
    drop_engine();
    focus_ = Focus{{}, {}, focus_.changes + 1};
    cv_.notify_all();
  }
  void drop_engine() {  // under m_
    if (engine_) g_object_unref(engine_);
    engine_ = nullptr;
  }
  IBusEngine* engine_ref() {
    std::scoped_lock l(m_);
    return engine_ ? IBUS_ENGINE(g_object_ref(engine_)) : nullptr;
  }

  bool switched_in() {
    std::scoped_lock l(m_);
    return user_engine_.has_value() && engine_;
  }

  std::string global_engine() {
    IBusEngineDesc* desc = ibus_bus_get_global_engine(bus_);
    std::string name = desc ? ibus_engine_desc_get_name(desc) : "";
    if (desc) g_object_unref(desc);
    return name;
  }

  // Under switch_m_: ours is still IBus's engine but its instance went with its
  // context (seen once mid-passage, GTK 4 under load, and the passage then went out as
  // keys, reversed): the instance IBus makes for the next context is waited for.
  bool still_in() {
    {
      std::scoped_lock l(m_);
      if (!user_engine_) return false;
    }
    if (global_engine() != name_) return false;
    std::unique_lock l(m_);
    switched_focus_.reset();
    if (cv_.wait_for(l, kSwitchWait, [&] { return engine_ != nullptr; })) return true;
    ibus_log.warn("[inject] our IBus engine was not handed a context in time");
    return false;
  }

  // Under switch_m_: the user's engine noted, ours switched in and handed the focus.
  bool switch_in() {
    const std::string user = global_engine();
    if (user.empty() || user == name_) {
      ibus_log.debug("[inject] IBus names no engine of the user's to switch out (\"{}\")", user);
      return false;
    }
    std::uint64_t changes = 0;
    // The composition the user's engine shows now ends with it: IBus clears the
    // composition of an engine switched out. An engine that keeps its composition when
    // the window loses the focus (as Anthy may be set to, and the shortcut's key grab
    // takes the focus for a moment) shows it again when the window has it back, and it
    // goes in before the text instead of being lost; one committed or cleared at the
    // focus loss is gone by now, and one the window had not yet committed when ours came
    // in is committed here instead.
    std::string held;
    {
      std::unique_lock l(m_);
      changes = focus_.changes;
      held = held_composition(l);
    }
    if (!ibus_bus_set_global_engine(bus_, name_.c_str())) {
      ibus_log.warn("[inject] IBus did not switch to our engine; typing goes through keys");
      return false;
    }
    std::unique_lock l(m_);
    user_engine_ = user;
    const bool in = cv_.wait_for(l, kSwitchWait, [&] { return engine_ && focus_.changes != changes; });
    if (!in) ibus_log.warn("[inject] our IBus engine was not handed a context in time");
    if (in) switched_focus_ = focus_.changes;
    if (in) {
      // The daemon tells our engine the context's capabilities (whether it edits the
      // text around its cursor, on which the way of erasing depends) right after its
      // focus: once the daemon has answered a call of ours made after that, and the bus
      // thread has handled what came before the answer, they are known. Loaded, the
      // first erase of a dictation was once decided without them and went as BackSpace
      // keys, which GTK 3 applied after the text committed behind them.
      l.unlock();
      sync();
      handled_received(kSwitchWait);
      l.lock();
    }
    if (in && focus_.path == "?") {
      l.unlock();
      gchar* current = ibus_bus_current_input_context(bus_);
      l.lock();
      if (focus_.path == "?") focus_.path = current ? current : "";
      g_free(current);
    }
    if (in && !held.empty()) {
      ibus_engine_commit_text(engine_, ibus_text_new_from_string(held.c_str()));
      ibus_log.info("[inject] the user's open composition ({} bytes) ends with the engine switch: committed before "
                    "the text", held.size());
    }
    ibus_log.debug("[inject] IBus engine {} switched out for typing", user);
    return in;
  }

  // Under switch_m_, with no operation under way: the check of a hung line (see Hung), up
  // to kHungWait after its reports stopped. True where an operation began meanwhile
  // (the record stays for its owner to keep or clear); false once it is settled.
  bool check_hung() {
    std::unique_lock l(m_);
    if (!hung_) return false;
    const auto until = hung_since_ + kHungWait;
    auto interrupted = [&] { return ending_ || operations_ > 0; };
    auto drop = [&](std::string_view why) {
      ibus_log.info("[inject] window 0x{:x}'s line is not checked after it went on: {}", hung_->window, why);
      hung_.reset();
      return false;
    };
    // A request goes to the context that has the focus: where IBus's own had it, the
    // window is asked again once its context has it back.
    std::uint64_t asked_at = 0;  // the focus's changes at the last request
    auto ask = [&] {
      asked_at = focus_.changes;
      l.unlock();
      ask_surrounding();
      l.lock();
    };
    ibus_log.debug("[inject] window 0x{:x} stopped reporting its text: our engine stays in until it reports again",
                   hung_->window);
    // A request queued behind our changes: the window answers it once it has taken them.
    ask();
    std::optional<std::string> judged;  // the line a report showed, acted on once a second one shows it too
    // Once the window shows it goes on (it reported, or took its context's focus back), a
    // request it leaves unanswered for kReportWait means its line is as it last reported:
    // its IBus module sends no report that tells nothing new.
    bool going = hung_->away && focus_.path == hung_->path && focus_.changes != hung_->focus_changes;
    for (int mends = 0;;) {
      // Another context with the focus (the user moved on) for kFocusSettle ends the
      // check; IBus's own has it for a moment now and then.
      auto elsewhere = [&] { return focus_.real() && focus_.path != hung_->path; };
      auto back = [&] { return focus_.changes != asked_at && focus_.path == hung_->path; };
      auto fresh = [&] { return surrounding_.seq > hung_->seen && surrounding_.path == hung_->path; };
      if (Clock::now() >= until) return drop("it never reported its text again");
      cv_.wait_until(l, going ? std::min(until, Clock::now() + kReportWait) : until, [&] {
        return interrupted() || !hung_ || user_keyed_ || elsewhere() || (!going && back()) || fresh();
      });
      if (interrupted()) return true;
      if (!hung_) return false;
      if (user_keyed_) return drop("the user typed");
      if (elsewhere()) {
        if (!cv_.wait_for(l, kFocusSettle, [&] { return interrupted() || !hung_ || !elsewhere(); }))
          return drop("the focus moved to another window");
        continue;
      }
      // Once: a window that drops its focus now and then would be asked at every turn.
      if (!going && back() && !fresh()) {
        going = true;
        ask();
        continue;
      }
      if (!fresh() && !going) continue;
      if (fresh()) {
        going = true;
        // The window reports after each change of ours it takes as it goes on: the last
        // report, once they pause, shows them all.
        for (auto last = surrounding_.seq;
             cv_.wait_for(l, kReportWait, [&] { return interrupted() || surrounding_.seq != last; }) && !interrupted();)
          last = surrounding_.seq;
        if (interrupted()) return true;
        if (!hung_) return false;
      }
      const Surrounding r = surrounding_;
      hung_->seen = r.seq;
      if (r.path != hung_->path) return drop("its last report is of another context");
      if (hung_->landing.confirms(r.before)) {
        ibus_log.info("[inject] window 0x{:x} went on and shows every change of ours", hung_->window);
        hung_.reset();
        return false;
      }
      if (judged != r.before) {
        judged = r.before;
        ask();
        continue;
      }
      judged.reset();
      if (mends++ >= kLandingMends) return drop("its line still lacks changes of ours");
      // A change goes to the context that has the focus: this one's, back from IBus's own.
      cv_.wait_for(l, kContextBack, [&] { return interrupted() || !hung_ || focus_.path == hung_->path; });
      if (interrupted()) return true;
      if (!hung_) return false;
      if (focus_.path != hung_->path) {
        ask();
        continue;
      }
      auto mend = hung_->landing.mend(r.before);
      if (!mend) mend = hung_->landing.mend_caught_up(r.before);
      if (mend) {
        ibus_log.info("[inject] window 0x{:x} went on and shows its line without a change of ours: erasing {} "
                      "characters and committing {} bytes again",
                      hung_->window, mend->erase, mend->commit.size());
        hung_->landing.mended(r.before, *mend);
        l.unlock();
        if (mend->erase > 0) erase(mend->erase, mend->erase);
        if (!mend->commit.empty()) commit(mend->commit, true);
        else ask_surrounding();
        l.lock();
      } else {
        return drop("it shows a line our changes do not explain");
      }
    }
  }

  // Under switch_m_, with no operation under way: whether ours stays in a little longer,
  // as keys of the user's are on their way through it (see kUserKeysQuiet). Keys the
  // daemon handed it before answering a call of ours are answered first.
  bool user_typing() {
    sync();
    handled_received(kSwitchWait);
    std::unique_lock l(m_);
    const auto now = Clock::now();
    if (user_key_at_ + kUserKeysQuiet <= now) return false;
    if (now >= restore_at_ + kUserKeysLimit) {
      ibus_log.debug("[inject] the user types on past our engine: the user's engine goes back in now");
      return false;
    }
    cv_.wait_until(l, user_key_at_ + kUserKeysQuiet, [&] { return operations_ > 0 || ending_; });
    return true;
  }

  // Under switch_m_: the user's engine back, unless the user chose another meanwhile.
  void restore() {
    std::optional<std::string> user;
    {
      std::scoped_lock l(m_);
      user = std::exchange(user_engine_, std::nullopt);
    }
    if (!user) return;
    if (global_engine() != name_) return;
    if (!ibus_bus_set_global_engine(bus_, user->c_str()))
      ibus_log.warn("[inject] IBus did not switch back to the engine {}", *user);
    else
      ibus_log.debug("[inject] IBus engine {} switched back in", *user);
  }

  // On a thread of its own: the user's engine back once no operation came for a while.
  void restore_when_idle() {
    for (;;) {
      {
        std::unique_lock l(m_);
        cv_.wait(l, [&] { return ending_ || (user_engine_ && operations_ == 0); });
        if (ending_) return;
        if (cv_.wait_until(l, restore_at_, [&] { return operations_ > 0 || ending_; })) continue;
      }
      std::unique_lock s(switch_m_);
      {
        std::scoped_lock l(m_);
        if (operations_ > 0 || ending_ || Clock::now() < restore_at_) continue;
      }
      if (check_hung() || user_typing()) continue;
      restore();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::timed_mutex switch_m_;  // held while engines are switched
  GMainContext* context_ = nullptr;
  IBusBus* bus_ = nullptr;
  IBusFactory* factory_ = nullptr;
  std::string name_, component_;
  unsigned engines_ = 0;
  // Under m_:
  bool registered_ = false;
  IBusEngine* engine_ = nullptr;
  Focus focus_;
  Clock::time_point focus_changed_at_{};
  Surrounding surrounding_;
  guint capabilities_ = 0;  // the focused context's
  // The composition the user's engines showed last.
  struct Composition {
    std::string text;
    bool shown = false;
  } composition_;
  std::optional<Clock::time_point> pressed_at_;  // the shortcut's last press
  std::optional<std::string> user_engine_;  // while ours is in
  std::optional<std::uint64_t> switched_focus_;  // focus_.changes once ours came in
  std::optional<Hung> hung_;
  Clock::time_point hung_since_{};
  bool user_keyed_ = false;  // a key of the user's came while hung_ was checked
  Clock::time_point user_key_at_{};  // when our engine was last handed a key (the user's, or one typed past it)
  int operations_ = 0;
  Clock::time_point restore_at_{};
  Clock::time_point keys_read_by_{};
  bool ending_ = false;
  std::uint64_t passed_keys_ = 0;
  std::thread thread_, restorer_;
  static inline std::atomic<Bus*> instance_{nullptr};
  static inline std::mutex fake_m_;
  static inline std::string fake_ = "/org/freedesktop/IBus/InputContext_1";
};

// How a program applies what our engine sends: a GTK 3 or GTK 4 program through the
// toolkit's IBus module, and a Qt 5 one through its IBus plugin, erase at the moment the
// request comes, between the commits (GTK counts characters, Qt UTF-16 units). Measured
// otherwise: Chromium and Firefox ignore the request and leave the partial. Firefox
// (libxul) answers it from a copy of the page's text that lags behind the commits, and
// GTK's module queues a forwarded key behind commits that come after it; so it is given
// every character and BackSpace as a key our engine forwards, all queued in one order,
// each carrying its own character (no keymap, no spare keys) and handled as the user's
// engine never sees it. Chromium takes the text committed, and BackSpace, Return and Tab
// as keys typed past our engine (a forwarded key never reaches it, nor a newline
// committed); a program without an IBus module gets XTest keys alone, unless it reaches
// IBus over XIM (Impl::route_for).
// A GTK 4 program's commits and erases are checked against the reports of its text (see
// Landing): its input context loses the focus for a moment now and then, and what is sent
// meanwhile never arrives.
enum class Erases { Never, Characters, Utf16Units, ForwardedKeys, ByKeys };
struct Erasing {
  Erases how = Erases::Never;
  bool checked = false;  // its reports of the text are checked
};

Erasing erases_in_order(long pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  Erasing found;
  for (std::string line; std::getline(maps, line);) {
    const auto slash = line.rfind('/');
    if (slash == std::string::npos) continue;
    const std::string_view file = std::string_view(line).substr(slash + 1);
    if (file == "libxul.so") return {Erases::ForwardedKeys};
    if (file == "chromium") return {Erases::ByKeys};
    if (file == "im-ibus.so") found = {Erases::Characters};
    if (file == "libim-ibus.so") found = {Erases::Characters, true};
    if (file == "libibusplatforminputcontextplugin.so") return {Erases::Utf16Units};
  }
  return found;
}

// The UTF-16 length of the last `count` scalars of `utf8`, which are taken off it; where
// it holds fewer, the others count one each.
std::size_t take_utf16_tail(std::string& utf8, std::size_t count) {
  std::size_t units = 0;
  for (; count > 0; --count) {
    if (utf8.empty()) {
      units += count;
      break;
    }
    std::size_t start = utf8.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(utf8[start]) & 0xC0) == 0x80) --start;
    units += utf8.size() - start == 4 ? 2 : 1;  // beyond the BMP: a surrogate pair
    utf8.resize(start);
  }
  return units;
}

// Forwards each character of `utf8` as a key press and release to the focused context
// (newline and tab as Return and Tab), in order.
KeyOutcome forward_text(Bus& bus, std::string_view utf8, const StopCheck& stop) {
  KeyOutcome out;
  const char* end = utf8.data() + utf8.size();
  for (const char* c = utf8.data(); c < end && !out.error; c = g_utf8_next_char(c)) {
    const gunichar cp = g_utf8_get_char_validated(c, end - c);
    const KeySym keysym = cp < 0x110000 ? x11::keysym_for(cp) : NoSymbol;
    if (cp >= 0x110000) out.error = Error{"Invalid UTF-8 in the text to type"};
    else if (keysym == NoSymbol) out.error = fail("Cannot type U+{:04X}", static_cast<std::uint32_t>(cp)).value();
    else if (stop.requested()) out.error = typing_stopped();
    else if (!bus.forward_key(static_cast<guint>(keysym), cp == '\n' ? kReturnCode : cp == '\t' ? kTabCode : 0, 1))
      out.error = Error{"IBus took our engine away", ErrorKind::Unreachable};
    else ++out.done;
  }
  return out;
}

}  // namespace
}  // namespace ibus

using ibus::Bus;
using ibus::ibus_log;
using ibus::kFocusSettle;
using ibus::Clock;

struct IbusKeyboard::Impl {
  static inline std::atomic<std::uint64_t> made{0};
  const std::uint64_t id = ++made;  // for the bus's record of its hung line (Bus::Hung)
  ~Impl() {
    reads.reset();
    if (dpy) XCloseDisplay(dpy);
  }
  std::unique_ptr<KeyboardSimulator> xtest;
  Display* dpy = nullptr;  // for the process behind a window
  // The process behind each window (0 where unknown) and how it erases.
  struct Shown {
    long process = 0;
    ibus::Erases erases = ibus::Erases::Never;
    bool checked = false;  // its text's reports are checked (ibus::Landing)
    bool xim = false;  // it reaches IBus over its XIM server
  };
  std::map<std::uint64_t, Shown> windows;
  std::string committed;  // what was committed to it since the passage began, for erasing
  StopCheck stop;
  bool closing = false;
  std::optional<x11::ReadWatch> reads;  // on dpy: whether a window has handled its keys
  // Text through IBus; keys with our engine in, which hands every key on as it is, so
  // that the user's engine converts none of them; keys alone, where IBus is not in the
  // path.
  enum class Route { Ibus, KeysPastIbus, Keys };
  std::map<std::uint64_t, Route> routes;          // by window, as decided in this passage
  // The process each context was found in (a toolkit may move the X focus between
  // windows of its own, one context for them all).
  std::map<std::string, long> contexts;
  // The context each window committed into was found with, and the first window each
  // context was found for.
  std::map<std::uint64_t, std::string> context_of;
  std::map<std::string, std::uint64_t> first_window;

  // The window text committed into `window` counts as typed into: the first one found
  // with the same context and process. GTK 4 under openbox moves the X focus between two
  // windows of its own mid-passage, one context for both; the passage is the first's, so
  // the polish erases it there. A window not typed into yet (the focus looked at before
  // the polish erases) counts as the first one of its process's context when that context
  // has IBus's focus now: Firefox under openbox moved the X focus between two windows of
  // its own from the partial to the polish, one context for both.
  std::optional<std::uint64_t> typed_into(std::optional<std::uint64_t> window) {
    if (!window) return window;
    auto context = context_of.find(*window);
    if (context == context_of.end()) {
      const long process = shown(*window).process;
      if (process == 0 || std::none_of(first_window.begin(), first_window.end(), [&](const auto& f) {
            return shown(f.second).process == process;
          }))
        return window;
      auto now = first_window.find(Bus::get().current_context());
      if (now == first_window.end() || shown(now->second).process != process) return window;
      ibus_log.debug("[inject] window 0x{:x} has the input context of window 0x{:x} ({}): text typed there counts "
                     "as typed into 0x{:x}",
                     *window, now->second, now->first, now->second);
      return now->second;
    }
    const std::uint64_t first = first_window.at(context->second);
    if (first != *window && shown(first).process != 0 && shown(first).process == shown(*window).process) return first;
    return window;
  }

  // The line of the window typed into whose reports are checked, as our changes should
  // have left it.
  struct Checked {
    std::uint64_t window = 0;
    std::string path;  // its context
    ibus::Landing landing;
    std::uint64_t seen = 0;           // the last report judged
    std::uint64_t sent_after = 0;     // the last report before the last commit went
    std::uint64_t focus_changes = 0;  // the focus's changes at the last report confirmed
    bool answering = true;  // false once its reports stopped: not waited for until one comes
    bool away = false;      // its context lost the focus for good: changes are held, not sent
    // While they stopped: the line as it should be with every change since the last report
    // confirmed, checked once the window reports again (here or, once typing is idle, by
    // the bus: Bus::Hung).
    std::optional<ibus::Landing> hung;
    void committed(std::string_view utf8) {
      landing.committed(utf8);
      if (hung) hung->committed(utf8);
    }
    void erased(std::size_t count) {
      landing.erased(count);
      if (hung) hung->erased(count);
    }
  };
  std::optional<Checked> checked;

  // The checked line of `window`, none where its reports are not checked (nor where its
  // context reports no text: a terminal). Before a change is sent to it: its context is
  // waited for where IBus's own has the focus for a moment.
  Checked* checked_line(std::uint64_t window) {
    Bus& bus = Bus::get();
    if (!windows[window].checked || !bus.edits_surrounding()) return nullptr;
    const auto path = context_of.count(window) ? context_of[window] : std::string{};
    if (!checked || checked->window != window || checked->path != path)
      checked = Checked{window, path, {}, bus.surrounding().seq, 0, bus.focus().changes};
    await_context(path);
    return &*checked;
  }
  // Waits up to `patience` for context `path` to have the focus; whether it has.
  static bool await_context(const std::string& path, Clock::duration patience = ibus::kContextBack) {
    return Bus::get().focus_until([&](const Bus::Focus& f) { return f.path == path; }, patience).path == path;
  }

  // After a commit to a checked line: waits until a report shows every change since the
  // last one shown. One lost on the way (IBus's own context had the focus) is made again:
  // the last commit, where nothing shows it once the context has the focus back and had
  // the time to report; another, where a report shows the last commit but lacks it.
  void confirm_landing(Checked& c) {
    Bus& bus = Bus::get();
    if (!c.answering) {
      const auto r = bus.surrounding();
      if (r.seq > c.seen && r.path == c.path && c.landing.confirms(r.before)) {
        c.answering = true;
        // It went on: what it lost meanwhile (it shows the changes since, but not one
        // before) is made again.
        if (c.hung && !c.hung->confirms(r.before))
          if (auto mend = c.hung->mend_caught_up(r.before)) {
            ibus_log.info("[inject] window 0x{:x} went on and shows its line without a change of ours: erasing {} "
                          "characters and committing {} bytes again",
                          c.window, mend->erase, mend->commit.size());
            c.sent_after = r.seq;
            send_mend(c, r.before, *mend);
          }
        c.hung.reset();
      }
      c.seen = r.seq;
      return;
    }
    const auto give_up = Clock::now() + ibus::kLandingLimit;
    for (int mends = 0; mends <= ibus::kLandingMends && !stop.requested();) {
      auto r = bus.surrounding_until(
          c.seen, [&](const Bus::Surrounding& s) { return s.path == c.path && c.landing.shows(s.before); },
          ibus::kReportWait);
      const bool ours = r.seq > c.seen && r.path == c.path;
      if (ours && c.landing.confirms(r.before)) {
        c.seen = r.seq;
        c.focus_changes = bus.focus().changes;
        return;
      }
      if (ours && r.seq > c.sent_after) {
        if (auto mend = c.landing.mend(r.before)) {
          ibus_log.info("[inject] window 0x{:x} shows its line without a change of ours: erasing {} characters and "
                        "committing {} bytes again",
                        c.window, mend->erase, mend->commit.size());
          c.seen = c.sent_after = r.seq;
          send_mend(c, r.before, *mend);
          ++mends;
          continue;
        }
        if (c.landing.shows_the_last(r.before)) {
          // Everything sent came, and the line is not what our changes explain (the
          // user's own edits): it is taken as it is from the next report on.
          ibus_log.debug("[inject] window 0x{:x} shows a line our changes do not explain: taken as it is", c.window);
          c.landing.forget();
          c.seen = r.seq;
          return;
        }
      }
      if (bus.focus().changes != c.focus_changes) {
        // The focus moved since the last report confirmed: once the context has it back
        // and has reported (asked again), a last commit it does not show is sent again.
        if (!await_context(c.path, kFocusSettle)) break;
        c.focus_changes = bus.focus().changes;
        bus.ask_surrounding();
        auto last = bus.surrounding();
        for (const auto until = Clock::now() + ibus::kReportWait; Clock::now() < until;) {
          auto next = bus.surrounding_until(last.seq, [](const Bus::Surrounding&) { return true; }, ibus::kReportQuiet);
          if (next.seq == last.seq) break;
          last = next;
        }
        if (last.path == c.path && c.landing.shows(last.before)) continue;
        const bool lacks_last = last.seq <= c.sent_after || (last.path == c.path && c.landing.lacks_only_the_last(last.before));
        if (lacks_last) {
          if (auto text = c.landing.resend_last()) {
            ibus_log.info("[inject] window 0x{:x} never showed the last {} bytes committed while its context's focus "
                          "moved: committing them again",
                          c.window, text->size());
            c.sent_after = last.seq;
            await_context(c.path);
            bus.commit(*text, true);
            ++mends;
            continue;
          }
        }
      }
      if (Clock::now() >= give_up) break;
    }
    ibus_log.info("[inject] window 0x{:x}'s reports of its text never showed our last changes: not waited for "
                  "until one does",
                  c.window);
    c.answering = false;
    c.hung = c.landing;
    c.landing.forget();
    c.seen = bus.surrounding().seq;
  }

  // Sends `mend`, made for a report showing `before`, to the checked line `c`.
  void send_mend(Checked& c, std::string_view before, const ibus::Landing::Mend& mend) {
    Bus& bus = Bus::get();
    await_context(c.path);
    if (mend.erase > 0) bus.erase(mend.erase, mend.erase);
    if (!mend.commit.empty()) bus.commit(mend.commit, true);
    ibus::take_utf16_tail(committed, mend.erase);
    committed += mend.commit;
    c.landing.mended(before, mend);
  }

  // Whether the checked line of `window` holds its text (see route_for); it begins to
  // where it has a line confirmed.
  bool holds(std::uint64_t window) {
    if (!checked || checked->window != window) return false;
    Checked& c = *checked;
    if (c.away) return true;
    if (!c.hung) {
      if (!c.landing.known()) return false;
      c.hung = c.landing;
      c.answering = false;
    }
    ibus_log.info("[inject] window 0x{:x}'s input context lost the focus to IBus's own and did not take it back: its "
                  "text is held until the window reports again",
                  window);
    c.away = true;
    return true;
  }
  // Its context is back: what is sent from now on is checked from here; what was held,
  // once the window reports again.
  static void hold_ends(Checked& c) {
    c.away = false;
    c.landing.forget();
  }

  // After an operation on a checked line: the bus learns whether its reports stopped.
  void hand_hung() {
    if (!checked) return;
    std::optional<Bus::Hung> line;
    if (checked->hung)
      line = Bus::Hung{0, checked->window, checked->path, *checked->hung, checked->seen, checked->away,
                       Bus::get().focus().changes};
    Bus::get().hung_line(id, std::move(line));
  }

  // Waits until our engine has handed back BackSpace, Return and Tab presses up to the
  // count `upto`, and window `window` has had the time to handle them.
  void await_passed(std::uint64_t upto, std::optional<std::uint64_t> window) {
    if (!Bus::get().passed_keys_reach(upto, ibus::kPassedKeyWait))
      ibus_log.warn("[inject] our IBus engine was not handed the keys typed in time");
    await_handled(window);
  }
  // Returns once the window has had our engine's answers to the keys it handed over and
  // handled the keys it got back.
  void await_handled(std::optional<std::uint64_t> window) {
    Bus::get().sync();
    if (reads && window) {
      x11::Reader r{static_cast<Window>(*window), reads->ping_window(static_cast<Window>(*window))};
      for (int i = 0; i < 2 && !r.estimated(); ++i) {
        r.sent = r.read + 1;
        auto answered = reads->confirm(r, x11::Clock::now() + ibus::kSwitchWait);
        if (!answered || !*answered) break;
      }
    }
    std::this_thread::sleep_for(ibus::kPassedKeyHandled);
  }

  // Types keys past our engine (`type` types them through the wrapped keyboard) and
  // returns once the window has handed them back and handled them. For BackSpaces into a
  // window reached over XIM: IBus's XIM server loses messages sent faster than such a
  // window reads them (bursts of forwarded BackSpaces came out short), while keys typed
  // reach it one at a time: it hands each to the server and waits for the answer. (A lone
  // Return or Tab is forwarded to it, in order with the commits: typed as a key, it came
  // before text committed ahead of it.) For BackSpace, Return and Tab into a window that
  // takes them only as keys (Chromium). The text before them is on its way first, and the
  // text after them waits.
  template <class Type>
  KeyOutcome keys_past(std::optional<std::uint64_t> window, Type type) {
    Bus& bus = Bus::get();
    bus.sync();
    const auto passed = bus.passed_keys();
    KeyOutcome out = type();
    if (out.done > 0) await_passed(passed + out.done, window);
    return out;
  }
  KeyOutcome erase_by_keys(std::size_t count, std::optional<std::uint64_t> window) {
    return keys_past(window, [&] { return xtest->press_backspace(count); });
  }
  // The process behind `window` and how it erases, found at its first use.
  const Shown& shown(std::uint64_t window) {
    auto it = windows.find(window);
    if (it == windows.end()) {
      const auto pid = dpy ? x11::window_process(dpy, static_cast<Window>(window)) : std::nullopt;
      const auto erasing = pid ? ibus::erases_in_order(*pid) : ibus::Erasing{};
      it = windows.emplace(window, Shown{pid.value_or(0), erasing.how, erasing.checked}).first;
    }
    return it->second;
  }

  // How text for window `window` goes; unless Keys, our engine is in and the caller ends
  // the operation.
  Route route_for(std::optional<std::uint64_t> window) {
    if (!window) return Route::Keys;
    if (auto known = routes.find(*window); known != routes.end() && known->second == Route::Keys) return Route::Keys;
    const Shown& seen = shown(*window);
    const long process = seen.process;
    Bus& bus = Bus::get();
    bus.typing_by(id);
    if (!bus.begin_operation()) return Route::Keys;
    const bool unsettled = seen.erases == ibus::Erases::ForwardedKeys &&
                           (bus.focus_moved_since_switch() ||
                            std::chrono::steady_clock::now() - X11Shortcuts::last_grab() < ibus::kFocusQuietLimit);
    Bus::Focus focus = unsettled ? bus.settled_focus(ibus::kFocusQuiet, ibus::kFocusQuietLimit) : bus.focus();
    // A window just focused tells IBus a moment later: its context, or none, then.
    auto other_window = [&](const Bus::Focus& f) {
      auto it = contexts.find(f.path);
      return it != contexts.end() && (it->second != process || process == 0);
    };
    // A window found with a context earlier in the passage may be between two of them
    // (our engine's instance gone, see Bus::still_in): it waits longer for one, as keys
    // through the framework would come out reversed or converted there.
    auto fits = [&](const Bus::Focus& f) { return f.real() && !other_window(f); };
    const bool away = checked && checked->window == *window && checked->away;
    if (!fits(focus))
      focus = bus.focus_until(fits, away ? Clock::duration::zero() : routes.count(*window) ? ibus::kSwitchWait : kFocusSettle);
    if (away && fits(focus)) hold_ends(*checked);
    // A GTK 4 window whose context gave IBus's own the focus and never took it back (its
    // application hung as it did; keys would reach it reversed): its text is held for the
    // check of its line once the window reports again (Bus::Hung).
    if (!fits(focus) && !focus.real() && routes.count(*window) && routes[*window] == Route::Ibus && holds(*window))
      return Route::Ibus;
    if (!fits(focus)) {
      if (!routes.count(*window))
        ibus_log.info("[inject] window 0x{:x} has no IBus input context (focus on \"{}\" {}): typing keys", *window,
                      focus.path, focus.client);
      else
        ibus_log.info("[inject] window 0x{:x} lost its IBus input context (focus on \"{}\" {}): typing keys", *window,
                      focus.path, focus.client);
      routes[*window] = Route::Keys;
      bus.end_operation_now();
      return Route::Keys;
    }
    // A window of no IBus module with a context of its own reaches IBus over its XIM
    // server (a terminal; IBus names such a context's client "xim", or nothing where it
    // is the first our engine meets). It looks a key up only when the server hands it
    // back, with the keymap of that moment, so a spare key rebound meanwhile types
    // another character. Text committed reaches it as a committed string, with no key
    // looked up; BackSpaces go to it as keys (Impl::erase_by_keys).
    const bool xim = seen.erases == ibus::Erases::Never && (focus.client.empty() || focus.client == "xim");
    const Route route = seen.erases == ibus::Erases::Never && !xim ? Route::KeysPastIbus : Route::Ibus;
    if (!routes.count(*window)) {
      if (route == Route::Ibus && seen.erases == ibus::Erases::ForwardedKeys)
        ibus_log.info("[inject] window 0x{:x} takes its text from IBus ({}): forwarding it as keys through our engine",
                      *window, focus.client);
      else if (route == Route::Ibus)
        ibus_log.info("[inject] window 0x{:x} takes its text from IBus ({}): committing through our engine", *window,
                      focus.client);
      else
        ibus_log.info("[inject] window 0x{:x} takes no text from IBus in order: typing keys past our engine", *window);
    }
    routes[*window] = route;
    windows[*window].xim = xim;
    contexts[focus.path] = process;
    if (route == Route::Ibus) {
      context_of[*window] = focus.path;
      first_window.emplace(focus.path, *window);
    }
    return route;
  }
};

std::unique_ptr<KeyboardSimulator> IbusKeyboard::route(std::unique_ptr<KeyboardSimulator> xtest) {
  if (!Bus::get().connected()) return xtest;
  auto impl = std::make_unique<Impl>();
  impl->xtest = std::move(xtest);
  impl->dpy = XOpenDisplay(nullptr);
  if (impl->dpy) impl->reads.emplace(impl->dpy, impl->stop, impl->closing);
  return std::unique_ptr<KeyboardSimulator>(new IbusKeyboard(std::move(impl)));
}

void IbusKeyboard::follow_user_engine() { (void)Bus::get(); }

void IbusKeyboard::shortcut_grabbed_focus() {
  if (Bus* bus = Bus::opened()) bus->focus_taken();
}

void IbusKeyboard::restore_user_engine() {
  if (Bus* bus = Bus::opened()) bus->end();
}

IbusKeyboard::IbusKeyboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

IbusKeyboard::~IbusKeyboard() = default;

void IbusKeyboard::expect_text(std::string_view utf8) { impl_->xtest->expect_text(utf8); }

void IbusKeyboard::watch(StopCheck check) {
  impl_->stop = check;
  impl_->xtest->watch(check);
}

KeyOutcome IbusKeyboard::type_text(std::string_view utf8) {
  const auto window = impl_->xtest->focused_window();
  const auto route = impl_->route_for(window);
  if (route == Impl::Route::Keys) return impl_->xtest->type_text(utf8);
  Bus& bus = Bus::get();
  if (route == Impl::Route::KeysPastIbus) {
    auto out = impl_->xtest->type_text(utf8);
    bus.end_keys_operation();
    return out;
  }
  if (impl_->checked && impl_->checked->window == *window && impl_->checked->away) {
    impl_->checked->committed(utf8);
    impl_->committed += utf8;
    KeyOutcome held;
    held.done = static_cast<std::size_t>(
        std::count_if(utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
    impl_->hand_hung();
    bus.end_operation();
    held.went_to.push_back(Delivery{impl_->typed_into(window), held.done});
    return held;
  }
  const bool forwarded = impl_->windows[*window].erases == ibus::Erases::ForwardedKeys;
  KeyOutcome out = forwarded ? ibus::forward_text(bus, utf8, impl_->stop) : KeyOutcome{};
  // Runs of text are committed whole; newline and tab are the Return and Tab keys where
  // the context takes no text around its cursor (a terminal), else text too.
  const bool by_keys = impl_->windows[*window].erases == ibus::Erases::ByKeys;
  const bool keys_for_controls = by_keys || !bus.edits_surrounding();
  std::size_t begin = 0;
  auto scalars = [](std::string_view s) {
    return static_cast<std::size_t>(
        std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
  };
  // A program reached over XIM takes a committed string into a buffer of its own and
  // drops one too long for it whole (xterm: the polish of a Japanese passage, 771 bytes),
  // so its text is committed in short runs.
  const bool xim = impl_->windows[*window].xim;
  const std::size_t longest_run = xim ? ibus::kXimRunBytes : utf8.size();
  for (std::size_t i = 0; !forwarded && i <= utf8.size() && !out.error; ++i) {
    const bool key = keys_for_controls && i < utf8.size() && (utf8[i] == '\n' || utf8[i] == '\t');
    const bool full = i < utf8.size() && i - begin >= longest_run && (static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80;
    if (i < utf8.size() && !key && !full) continue;
    if (impl_->stop.requested()) {
      out.error = typing_stopped();
      break;
    }
    if (i > begin) {
      const std::string run(utf8.substr(begin, i - begin));
      auto* line = impl_->checked_line(*window);
      if (line) line->sent_after = bus.surrounding().seq;
      if (!bus.commit(run, line != nullptr)) out.error = Error{"IBus took our engine away", ErrorKind::Unreachable};
      else out.done += scalars(run), impl_->committed += run;
      if (line && !out.error) {
        line->committed(run);
        impl_->confirm_landing(*line);
      }
    }
    if (key && !out.error && by_keys) {
      auto typed = impl_->keys_past(window, [&] { return impl_->xtest->type_text(utf8.substr(i, 1)); });
      out.done += typed.done, impl_->committed += utf8[i];
      if (typed.error) out.error = std::move(typed.error);
    } else if (key && !out.error) {
      if (!bus.forward_key(utf8[i] == '\n' ? IBUS_KEY_Return : IBUS_KEY_Tab,
                           utf8[i] == '\n' ? ibus::kReturnCode : ibus::kTabCode, 1))
        out.error = Error{"IBus took our engine away", ErrorKind::Unreachable};
      else ++out.done, impl_->committed += utf8[i];
    }
    begin = key ? i + 1 : i;
  }
  impl_->hand_hung();
  bus.end_operation();
  const auto typed_into = impl_->typed_into(window);
  const auto after = impl_->typed_into(impl_->xtest->focused_window());
  out.went_to.push_back(Delivery{after == typed_into ? typed_into : std::nullopt, out.done});
  return out;
}

KeyOutcome IbusKeyboard::press_backspace(std::size_t count) {
  if (count == 0) return {};
  const auto window = impl_->xtest->focused_window();
  const auto route = impl_->route_for(window);
  if (route == Impl::Route::Keys) return impl_->xtest->press_backspace(count);
  Bus& bus = Bus::get();
  if (route == Impl::Route::KeysPastIbus) {
    auto out = impl_->xtest->press_backspace(count);
    bus.end_keys_operation();
    return out;
  }
  if (impl_->checked && impl_->checked->window == *window && impl_->checked->away) {
    impl_->checked->erased(count);
    ibus::take_utf16_tail(impl_->committed, count);
    impl_->hand_hung();
    bus.end_operation();
    KeyOutcome held;
    held.done = count;
    return held;
  }
  const auto erases = impl_->windows[*window].erases;
  if (impl_->windows[*window].xim || erases == ibus::Erases::ByKeys) {
    auto out = impl_->erase_by_keys(count, window);
    ibus::take_utf16_tail(impl_->committed, out.done);
    bus.end_operation();
    return out;
  }
  KeyOutcome out;
  auto* line = impl_->checked_line(*window);
  if (impl_->stop.requested()) out.error = typing_stopped();
  else if (std::size_t units = ibus::take_utf16_tail(impl_->committed, count);
           !(erases == ibus::Erases::ForwardedKeys
                 ? bus.forward_key(IBUS_KEY_BackSpace, ibus::kBackSpaceCode, count)
                 : bus.erase(count, erases == ibus::Erases::Utf16Units ? units : count)))
    out.error = Error{"IBus took our engine away", ErrorKind::Unreachable};
  else out.done = count;
  if (line && out.done > 0) line->erased(out.done);
  impl_->hand_hung();
  bus.end_operation();
  return out;
}

std::optional<std::uint64_t> IbusKeyboard::focused_window() {
  return impl_->typed_into(impl_->xtest->focused_window());
}

// The user's keys reach the server as they do without IBus: the X11 keyboard counts them.
std::uint64_t IbusKeyboard::foreign_keys() { return impl_->xtest->foreign_keys(); }

void IbusKeyboard::hand_over() {
  Bus::get().restore_soon();
  impl_->xtest->hand_over();
}

}  // namespace mirovane::platform
