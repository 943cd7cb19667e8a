#include "platform/x11/window_process.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>
#include <vector>

#include <X11/Xatom.h>

#include "support/environment.hpp"
#include "support/x11_rig.hpp"

namespace mirovane::platform::x11 {
namespace {

int errors_seen = 0;
int count_error(Display*, XErrorEvent*) {
  ++errors_seen;
  return 0;
}

// The process is read from the window or the nearest window above it that names one, and
// a window that is gone (the focus moved to a window that closed meanwhile) names none
// without its error reaching the process's error handler, which is the toolkit's.
TEST(WindowProcess, IsReadFromAboveAndAWindowGoneIsNoneWithoutAnError) {
  test::Xvfb xvfb;
  Display* dpy = XOpenDisplay(xvfb.display().c_str());
  ASSERT_NE(dpy, nullptr);
  const Window root = DefaultRootWindow(dpy);
  const Window frame = XCreateSimpleWindow(dpy, root, 0, 0, 10, 10, 0, 0, 0);
  const Window client = XCreateSimpleWindow(dpy, frame, 0, 0, 10, 10, 0, 0, 0);
  const Window nameless = XCreateSimpleWindow(dpy, root, 0, 0, 10, 10, 0, 0, 0);
  const long pid = getpid();
  XChangeProperty(dpy, frame, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  const Window gone = XCreateSimpleWindow(dpy, root, 0, 0, 10, 10, 0, 0, 0);
  XDestroyWindow(dpy, gone);
  XSync(dpy, False);

  XErrorHandler previous = XSetErrorHandler(&count_error);
  EXPECT_EQ(window_process(dpy, frame), pid);
  EXPECT_EQ(window_process(dpy, client), pid);
  EXPECT_EQ(window_process(dpy, nameless), std::nullopt);
  EXPECT_EQ(window_process(dpy, gone), std::nullopt);
  XSync(dpy, False);
  EXPECT_EQ(errors_seen, 0);
  EXPECT_EQ(XSetErrorHandler(previous), &count_error) << "the process's error handler was replaced";
  XCloseDisplay(dpy);
}

// Typing threads ask on connections of their own while the toolkit's thread runs: the
// process's error handler is the same before and after, whatever their calls overlap.
TEST(WindowProcess, CallsOnManyThreadsLeaveTheErrorHandlerAlone) {
  ASSERT_TRUE(test::kXThreads);
  test::Xvfb xvfb;
  XErrorHandler previous = XSetErrorHandler(&count_error);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      Display* dpy = XOpenDisplay(xvfb.display().c_str());
      ASSERT_NE(dpy, nullptr);
      const Window gone = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 10, 10, 0, 0, 0);
      XDestroyWindow(dpy, gone);
      for (int i = 0; i < 300; ++i) EXPECT_EQ(window_process(dpy, gone), std::nullopt);
      XCloseDisplay(dpy);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors_seen, 0);
  EXPECT_EQ(XSetErrorHandler(previous), &count_error) << "the process's error handler was replaced";
}

}  // namespace
}  // namespace mirovane::platform::x11
