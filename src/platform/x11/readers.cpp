#include "platform/x11/readers.hpp"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include <poll.h>

#include <X11/Xlib-xcb.h>
#include <xcb/xcb.h>

#include "platform/log.hpp"
#include "platform/x11/bound_keys.hpp"

namespace mirovane::platform::x11 {
namespace {

const log::Logger reads_log{"mirovane_client_lib::injector"};

// How often a wait for an answer looks whether the window still exists.
constexpr auto kGoneLook = std::chrono::milliseconds(250);
// How often a wait looks whether typing is to stop.
constexpr auto kStopPoll = std::chrono::milliseconds(5);

}  // namespace

ReadWatch::ReadWatch(Display* dpy, const StopCheck& stop, const bool& closing)
    : dpy_(dpy), stop_(stop), closing_(closing), ime_(dpy) {
  wm_protocols_ = XInternAtom(dpy_, "WM_PROTOCOLS", False);
  net_wm_ping_ = XInternAtom(dpy_, "_NET_WM_PING", False);
  // Distinct from the stamps of earlier keyboards, whose late answers may still come.
  stamp_ = static_cast<std::uint32_t>(Clock::now().time_since_epoch().count());
}

// Asked over XCB, so a window destroyed meanwhile is an answer, not an X error.
Window ReadWatch::ping_window(Window focus) const {
  if (focus == None || focus == PointerRoot || net_wm_ping_ == None) return None;
  xcb_connection_t* conn = XGetXCBConnection(dpy_);
  const Window root = DefaultRootWindow(dpy_);
  for (Window w = focus; w != None && w != root;) {
    auto prop = xcb_get_property(conn, 0, static_cast<xcb_window_t>(w), static_cast<xcb_atom_t>(wm_protocols_),
                                 XCB_ATOM_ATOM, 0, 64);
    auto tree = xcb_query_tree(conn, static_cast<xcb_window_t>(w));
    bool pings = false;
    if (auto* reply = xcb_get_property_reply(conn, prop, nullptr)) {
      if (reply->format == 32) {
        auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
        int n = xcb_get_property_value_length(reply) / 4;
        pings = std::find(atoms, atoms + n, static_cast<xcb_atom_t>(net_wm_ping_)) != atoms + n;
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

Result<bool> ReadWatch::ping(Window window, Clock::time_point deadline, const std::function<bool()>& give_up) {
  const Window root = DefaultRootWindow(dpy_);
  xcb_connection_t* conn = XGetXCBConnection(dpy_);
  // GTK and Chromium answer with SubstructureNotifyMask, Qt 5 with StructureNotifyMask.
  XSelectInput(dpy_, root, SubstructureNotifyMask | StructureNotifyMask);
  const std::uint32_t stamp = ++stamp_;
  xcb_client_message_event_t e{};
  e.response_type = XCB_CLIENT_MESSAGE;
  e.format = 32;
  e.window = static_cast<xcb_window_t>(window);
  e.type = static_cast<xcb_atom_t>(wm_protocols_);
  e.data.data32[0] = static_cast<std::uint32_t>(net_wm_ping_);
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
  pollfd fd{ConnectionNumber(dpy_), POLLIN, 0};
  auto next_look = Clock::now() + kGoneLook;
  while (!*answer) {
    while (XPending(dpy_)) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      if (ev.type == ClientMessage && ev.xclient.message_type == wm_protocols_ && ev.xclient.format == 32 &&
          static_cast<Atom>(ev.xclient.data.l[0]) == net_wm_ping_ &&
          static_cast<std::uint32_t>(ev.xclient.data.l[1]) == stamp &&
          static_cast<Window>(ev.xclient.data.l[2]) == window)
        answer = true;
    }
    if (*answer) break;
    if ((stop_.requested() || ending())) {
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
  XSelectInput(dpy_, root, NoEventMask);
  return answer;
}

Result<bool> ReadWatch::confirm(Reader& r, Clock::time_point latest, const std::function<bool()>& give_up) {
  return answer(r, latest, give_up, true);
}

Result<bool> ReadWatch::seen(Reader& r, Clock::time_point latest) {
  return answer(r, latest, {}, !r.framed || r.looks_up_late || !through_fcitx());
}

Result<bool> ReadWatch::answer(Reader& r, Clock::time_point latest, const std::function<bool()>& give_up,
                               bool through_framework) {
  const std::uint64_t sent = r.sent;
  const auto asked = Clock::now();
  // Closing, nothing waits for the answer: wait for it as long as allowed.
  auto bound = closing_ ? std::max<Clock::duration>(kLongestPing, r.wait_bound()) : r.wait_bound();
  auto deadline = std::min<Clock::time_point>(latest, asked + bound);
  auto answered = ping(r.pinged, deadline, give_up);
  if (!answered) return answered;
  if (*answered && r.framed && through_framework) {
    // The window has handed its keys to the framework: once the framework has answered
    // them all, a second answer says the window has had them back.
    // A program that hands keys over from its bus thread has them on the bus once that
    // thread answers; the framework's answers are in its hands once it answers again, and
    // its event loop has turned them into key events again by two answers later.
    if (r.looks_up_late) ime_.through_process(r.looks_up_late, deadline);
    if (!ime_.round_trip(deadline))
      if (auto held = sleep_until(std::min(deadline, Clock::now() + kUnaskedHold), give_up); !held)
        return tl::unexpected(held.error());
    if (r.looks_up_late) ime_.through_process(r.looks_up_late, deadline);
    for (int i = 0; i < (r.looks_up_late ? 2 : 1) && *answered; ++i) {
      answered = ping(r.pinged, deadline, give_up);
      if (!answered) return answered;
    }
  }
  if (*answered) {
    if (through_framework) r.read = sent;
  } else if (Clock::now() >= deadline && deadline < latest) {
    r.stalled = true;
    reads_log.warn("[inject] window 0x{:x} answered no ping for {} s with {} of our key events unread; it stopped "
                   "reading: nothing more is typed into it, and its unread keys stay bound",
                   r.pinged, std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - asked).count(),
                   sent - r.read);
  }
  return answered;
}

Result<void> ReadWatch::await_read(std::vector<Reader>& readers, std::uint64_t upto, Clock::time_point estimate,
                                   Clock::time_point latest, const std::function<bool()>& give_up, bool looked_up) {
  XSync(dpy_, False);  // every key event is on the server before anyone is asked
  bool estimated = false;
  for (auto& r : readers) {
    if (r.read >= std::min(upto, r.sent) || r.stalled) continue;
    if (!r.estimated()) {
      auto answered = looked_up ? answer(r, latest, give_up, !r.framed || r.looks_up_late || !through_fcitx())
                                : confirm(r, latest, give_up);
      if (!answered) return tl::unexpected(answered.error());
      if (!*answered && give_up && give_up()) return {};
      continue;
    }
    estimated = true;
  }
  if (!estimated) return {};
  estimate = std::min(estimate, latest);
  if (estimate > Clock::now())
    reads_log.debug("[inject] waiting {} ms for the receiver to read its keys",
                    std::chrono::duration_cast<std::chrono::milliseconds>(estimate - Clock::now()).count());
  if (auto slept = sleep_until(estimate, give_up); !slept) return slept;
  // Taken as read from then on; an estimate is all such a window allows.
  for (auto& r : readers)
    if (r.estimated()) r.read = std::max(r.read, std::min(upto, r.sent));
  return {};
}

bool ReadWatch::known_read(const std::vector<Reader>& readers, std::uint64_t upto, Clock::time_point estimate) {
  for (const auto& r : readers) {
    if (r.read >= std::min(upto, r.sent)) continue;
    if (!r.estimated() || Clock::now() < estimate) return false;
  }
  return true;
}

Result<void> ReadWatch::sleep_until(Clock::time_point until, const std::function<bool()>& give_up) const {
  while (Clock::now() < until) {
    if ((stop_.requested() || ending())) return tl::unexpected(typing_stopped());
    if (give_up && give_up()) return {};
    std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), kStopPoll));
  }
  return {};
}

}  // namespace mirovane::platform::x11
