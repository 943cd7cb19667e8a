#include "platform/vanished_windows.hpp"

#include <gdk/gdkx.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/desktop_bus.hpp"

namespace mirovane::platform {
namespace {

// Stands in for GDK's handler, which would end the process: records what reaches it.
struct Reached {
  Display* display;
  unsigned char code;
  unsigned long resource;
};
std::vector<Reached> reached;
int record(Display* display, XErrorEvent* e) {
  reached.push_back({display, e->error_code, e->resourceid});
  return 0;
}

// Only the server's word that a window of ours is gone, on the toolkit's display, is
// passed over: the same errors about another window, on another connection, or other
// errors about that window still reach the toolkit's handler.
TEST(VanishedWindows, OnlyTheServersWordThatAWindowOfOursIsGoneIsPassedOver) {
  test::ensure_desktop();
  Display* toolkit = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  XErrorHandler gdk_handler = XSetErrorHandler(&record);
  pass_over_errors_of_vanished_windows();

  const Window root = DefaultRootWindow(toolkit);
  const Window ours = XCreateSimpleWindow(toolkit, root, 0, 0, 10, 10, 0, 0, 0);
  const Window foreign = XCreateSimpleWindow(toolkit, root, 0, 0, 10, 10, 0, 0, 0);
  XSync(toolkit, False);  // made on the server before another client destroys them
  count_as_own_window(ours);
  // As a window manager's forced close does, from another client.
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  XDestroyWindow(other, ours);
  XDestroyWindow(other, foreign);
  XSync(other, False);

  struct Case {
    std::string what;
    Display* display;
    std::function<void(Display*)> request;
    bool reaches_toolkit_handler;
    unsigned char code;
    Window resource;
  };
  const std::vector<Case> cases{
      {"BadWindow about ours", toolkit, [&](Display* d) { XMapWindow(d, ours); }, false, 0, 0},
      {"BadDrawable about ours", toolkit,
       [&](Display* d) { XCopyArea(d, ours, root, DefaultGC(d, 0), 0, 0, 1, 1, 0, 0); }, false, 0, 0},
      {"BadWindow about another window", toolkit, [&](Display* d) { XMapWindow(d, foreign); }, true, BadWindow, foreign},
      {"another error naming ours", toolkit, [&](Display* d) { XFreePixmap(d, ours); }, true, BadPixmap, ours},
      {"BadWindow about ours on another connection", other, [&](Display* d) { XMapWindow(d, ours); }, true, BadWindow,
       ours},
  };
  for (const auto& c : cases) {
    reached.clear();
    c.request(c.display);
    XSync(c.display, False);
    if (!c.reaches_toolkit_handler) {
      EXPECT_TRUE(reached.empty()) << c.what;
      continue;
    }
    ASSERT_FALSE(reached.empty()) << c.what;
    EXPECT_EQ(reached.front().display, c.display) << c.what;
    EXPECT_EQ(reached.front().code, c.code) << c.what;
    EXPECT_EQ(reached.front().resource, c.resource) << c.what;
  }
  XCloseDisplay(other);
  XSetErrorHandler(gdk_handler);
}

}  // namespace
}  // namespace mirovane::platform
