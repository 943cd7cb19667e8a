// The program's window under a real window manager (openbox), in this process: a close
// hides it only where a tray host can bring it back and minimises it elsewhere, following
// the host as it comes and goes; failures the page would show are notified while the
// window is off the screen; a window destroyed from outside is made again on "Show".
#include <gtest/gtest.h>

#include <memory>

#include "app/app.hpp"
#include "app/run.hpp"
#include "app/session.hpp"
#include "app/tray.hpp"
#include "platform/json_record.hpp"
#include "platform/log.hpp"
#include "platform/main_thread.hpp"
#include "platform/webview_shell.hpp"
#include "support/desktop_bus.hpp"
#include "support/environment.hpp"
#include "support/page_script.hpp"
#include "support/program_rig.hpp"
#include "support/window_manager.hpp"

// Last: Xlib defines macros (None, Status) that other headers use as names.
#include <glib.h>
#include <X11/Xlib.h>

namespace mirovane {
namespace {
using namespace std::chrono_literals;
using test::kPatience;
using test::run_until;

constexpr const char* kTitle = "Mirovane";

// Critical messages (a GTK call on a dead widget among them), counted for the whole run:
// all of them, and GTK's own; everything still goes to the default handler.
int criticals = 0, gtk_criticals = 0;
void count_criticals(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data) {
  if (level & G_LOG_LEVEL_CRITICAL) {
    ++criticals;
    if (g_strcmp0(domain, "Gtk") == 0) ++gtk_criticals;
  }
  g_log_default_handler(domain, level, message, data);
}

class WindowEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    home_ = std::make_unique<test::PrivateHome>();
    backend_ = std::make_unique<test::FakeBackend>();
    xvfb_ = std::make_unique<test::Xvfb>();
    bus_ = std::make_unique<test::DbusSession>();
    scratch_ = std::make_unique<test::TempDir>();
    wm_ = std::make_unique<test::WindowManager>(test::WindowManager::Kind::Openbox, scratch_->path());
    ASSERT_TRUE(wm_->ready()) << "openbox did not take the screen";
    g_log_set_default_handler(&count_criticals, nullptr);
    for (const char* domain : {"Gtk", "Gdk", "GLib-GObject", "GLib"})
      g_log_set_handler(domain, static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                        &count_criticals, nullptr);
    platform::mark_main_thread();
    ASSERT_TRUE(platform::init_gtk());
    program_ = std::make_unique<app::Program>(test::context_reaching(*backend_, home_->app_data()));
    program_->start();
  }
  void TearDown() override {
    program_.reset();
    wm_.reset();
    scratch_.reset();
    bus_.reset();
    xvfb_.reset();
    backend_.reset();
    home_.reset();
  }
  static app::App& app() { return program_->app(); }

 private:
  std::unique_ptr<test::PrivateHome> home_;
  std::unique_ptr<test::FakeBackend> backend_;
  std::unique_ptr<test::Xvfb> xvfb_;
  std::unique_ptr<test::DbusSession> bus_;
  std::unique_ptr<test::TempDir> scratch_;
  std::unique_ptr<test::WindowManager> wm_;
  static inline std::unique_ptr<app::Program> program_;
};

app::App& the_app() { return WindowEnvironment::app(); }

std::string state() { return test::managed_window_state(kTitle).value_or("none"); }
// Turns the main loop until the manager reports the window in `wanted`.
bool window_becomes(const std::string& wanted) {
  return run_until([&] { return state() == wanted; }, kPatience);
}
bool page_answers() { return test::page_until(the_app(), "document.getElementById('root').childElementCount > 0", kPatience); }

// What the window manager sends when the user closes the window with its title bar.
void close_window() {
  Window w = test::managed_window(kTitle);
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(test::send_close_request(w));
}

class Window : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(run_until([] { return the_app().shell().has_window("main"); }, kPatience));
    the_app().show_main_window();
    ASSERT_TRUE(window_becomes("Normal")) << state();
    ASSERT_TRUE(page_answers());
  }
};

TEST_F(Window, ACloseHidesOnlyWhileATrayHostCanBringTheWindowBack) {
  // No tray host on the bus: minimised, so the desktop's window list still has it.
  close_window();
  ASSERT_TRUE(window_becomes("Iconic")) << state();
  EXPECT_TRUE(run_until([] { return !the_app().shell().on_screen(); }, kPatience));
  the_app().show_main_window();
  ASSERT_TRUE(window_becomes("Normal")) << state();
  {
    // A host appears: hidden, and the tray's "Show Mirovane" brings it back.
    test::FakeStatusWatcher host;
    close_window();
    ASSERT_TRUE(run_until([] { return !the_app().shell().visible(); }, kPatience));
    EXPECT_NE(state(), "Iconic");
    the_app().show_main_window();
    ASSERT_TRUE(window_becomes("Normal")) << state();

    // The icon hidden by the setting: nothing shows it, so the window is minimised.
    ASSERT_TRUE(app::set_tray_visible(the_app().state(), false));
    close_window();
    EXPECT_TRUE(window_becomes("Iconic")) << state();
    ASSERT_TRUE(app::set_tray_visible(the_app().state(), true));
    the_app().show_main_window();
    ASSERT_TRUE(window_becomes("Normal")) << state();
  }
  // The host has gone again.
  close_window();
  EXPECT_TRUE(window_becomes("Iconic")) << state();
}

TEST_F(Window, AHiddenWindowComesBackMinimisedOnceNothingCanBringItBack) {
  auto hide_with_a_host = [](std::unique_ptr<test::FakeStatusWatcher>& host) {
    if (!host) host = std::make_unique<test::FakeStatusWatcher>();
    close_window();
    // Hidden: the manager no longer lists it as shown or minimised.
    ASSERT_TRUE(run_until([] { return !the_app().shell().visible() && state() != "Normal" && state() != "Iconic"; },
                          kPatience)) << state();
  };
  std::unique_ptr<test::FakeStatusWatcher> host;
  // The tray host ends while the window is hidden: mapped again, minimised.
  ASSERT_NO_FATAL_FAILURE(hide_with_a_host(host));
  host.reset();
  EXPECT_TRUE(window_becomes("Iconic")) << state();
  EXPECT_FALSE(the_app().shell().on_screen());
  // "Show Mirovane" afterwards brings it up as usual, in the normal state.
  the_app().show_main_window();
  ASSERT_TRUE(window_becomes("Normal")) << state();

  // The icon turned off (by the page's setting) while the window is hidden.
  ASSERT_NO_FATAL_FAILURE(hide_with_a_host(host));
  ASSERT_TRUE(test::run_in_page(the_app(), "await window.__NATIVE_BRIDGE__.invoke('set_tray_visible', {visible: false}); return 1;"));
  EXPECT_TRUE(window_becomes("Iconic")) << state();
  ASSERT_TRUE(app::set_tray_visible(the_app().state(), true));
  the_app().show_main_window();
  ASSERT_TRUE(window_becomes("Normal")) << state();

  // A host that leaves the bus while its watcher stays (the same watcher as above): the
  // watcher says nothing, it only answers that no host is left.
  ASSERT_NO_FATAL_FAILURE(hide_with_a_host(host));
  host->set_host_registered(false);
  { test::FakeNotificationServer leaving_host; }
  EXPECT_TRUE(window_becomes("Iconic")) << state();
  the_app().show_main_window();
  ASSERT_TRUE(window_becomes("Normal")) << state();
}

TEST_F(Window, TheLimitAndASignedOutPressAreNotifiedOnlyOffTheScreen) {
  test::FakeNotificationServer desktop;
  log::set_filter("warn");
  log::Capture logs;
  const json::Json limit = {{"type", "limit_exceeded"}, {"message", "limit"}, {"words_used", 2001}, {"words_limit", 2000}};
  // On the screen: the page shows both, as before. Decided here, on the main thread.
  the_app().events().emit("usage-limit-exceeded", limit);
  app::handle_hotkey_pressed(the_app());  // nobody is signed in
  EXPECT_EQ(logs.count("The weekly word limit is reached (2001 of 2000 words)"), 1u);

  the_app().shell().hide();
  ASSERT_TRUE(run_until([] { return !the_app().shell().on_screen(); }, kPatience));
  the_app().events().emit("usage-limit-exceeded", limit);
  app::handle_hotkey_pressed(the_app());
  ASSERT_TRUE(run_until([&] { return desktop.received().size() >= 2; }, kPatience));

  // Minimised counts as off the screen too; the limit's second notice replaces its first.
  the_app().show_main_window();
  ASSERT_TRUE(window_becomes("Normal")) << state();
  the_app().shell().minimize();
  ASSERT_TRUE(window_becomes("Iconic")) << state();
  ASSERT_TRUE(run_until([] { return !the_app().shell().on_screen(); }, kPatience));
  the_app().events().emit("usage-limit-exceeded", limit);
  ASSERT_TRUE(run_until([&] { return desktop.received().size() >= 3; }, kPatience));

  auto got = desktop.received();
  ASSERT_EQ(got.size(), 3u);
  std::map<std::string, std::string> bodies;
  for (const auto& n : got) bodies[n.title] = n.body;
  EXPECT_EQ(bodies["Weekly limit reached"], "Weekly word limit exceeded. Upgrade to Pro for unlimited usage.");
  EXPECT_TRUE(bodies.count("Log In")) << got[0].title << " / " << got[1].title;
  const auto& first_limit = got[0].title == "Weekly limit reached" ? got[0] : got[1];
  EXPECT_EQ(got[2].title, "Weekly limit reached");
  EXPECT_EQ(first_limit.replaces_id, 0u);
  EXPECT_NE(got[2].replaces_id, 0u);
  log::init_from_env();
}

TEST_F(Window, AWindowDestroyedFromOutsideComesBackOnShowWithItsPage) {
  // Until GDK has read the window's end, it may still ask the server about the window
  // (its pointer, say); the error that answers must not end the process. Whether one came
  // depends on timing: the log says so when it did.
  log::set_filter("info");
  const int gtk_criticals_before = gtk_criticals;
  {
    Display* dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
    XDestroyWindow(dpy, test::managed_window(kTitle));
    XSync(dpy, False);
    XCloseDisplay(dpy);
  }
  ASSERT_TRUE(run_until([] { return !the_app().shell().has_window("main"); }, kPatience));
  // GTK's own teardown of widgets whose X window has gone may complain (of a frame clock
  // that went with it); from here on nothing may touch what is gone.
  const int criticals_before = criticals;
  // What reaches a window meanwhile finds none: no event, script or state query fails hard.
  the_app().events().emit("recording-started", json::Json(nullptr));
  EXPECT_FALSE(test::run_in_page(the_app(), "return 1;"));
  EXPECT_FALSE(the_app().shell().on_screen());
  the_app().shell().hide();
  the_app().shell().present();

  the_app().show_main_window();  // the tray's "Show Mirovane"
  ASSERT_TRUE(window_becomes("Normal")) << state();
  ASSERT_TRUE(page_answers());
  EXPECT_EQ(the_app().shell().current_uri(), "app://localhost/index.html");
  // The new window is the program's as the first was: its close is handled.
  close_window();
  EXPECT_TRUE(window_becomes("Iconic")) << state();
  EXPECT_EQ(criticals, criticals_before);
  EXPECT_EQ(gtk_criticals, gtk_criticals_before);
  log::init_from_env();
}

}  // namespace
}  // namespace mirovane

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::AddGlobalTestEnvironment(new mirovane::WindowEnvironment);
  return RUN_ALL_TESTS();
}
