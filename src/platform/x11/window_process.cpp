#include "platform/x11/window_process.hpp"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include <X11/Xlib-xcb.h>
#include <xcb/xcb.h>

namespace mirovane::platform::x11 {

std::optional<long> window_process(Display* dpy, Window window) {
  // Through XCB's replies, which hand a request's error to the caller: the window may
  // be gone by now, and Xlib would give the error to the process's one error handler,
  // which belongs to the toolkit and ends the process on it.
  xcb_connection_t* c = XGetXCBConnection(dpy);
  const Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", False);
  std::optional<long> pid;
  for (int depth = 0; window != None && !pid && depth < 8; ++depth) {
    const auto property = xcb_get_property(c, 0, window, pid_atom, XCB_ATOM_CARDINAL, 0, 1);
    const auto tree = xcb_query_tree(c, window);
    xcb_generic_error_t* error = nullptr;
    if (auto* reply = xcb_get_property_reply(c, property, &error)) {
      if (reply->format == 32 && xcb_get_property_value_length(reply) == 4)
        pid = *static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
      std::free(reply);
    }
    std::free(error);
    error = nullptr;
    auto* node = xcb_query_tree_reply(c, tree, &error);
    std::free(error);
    if (!node) break;
    window = node->parent == node->root ? None : node->parent;
    std::free(node);
  }
  return pid;
}

bool maps_file(long pid, std::string_view file) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    const auto slash = line.rfind('/');
    if (slash != std::string::npos && std::string_view(line).substr(slash + 1) == file) return true;
  }
  return false;
}

}  // namespace mirovane::platform::x11
