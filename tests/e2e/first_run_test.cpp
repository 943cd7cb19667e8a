// The first run in the real client window: a fresh profile that is signed in against the
// loopback back end shows the first wizard slide; clicking Next through to Finish reaches
// the main layout, stores the flag, and the next start goes straight to the main layout.
// The page is read from the screen (the progress dots, the sidebar) and driven with the
// pointer, as a person would.
#include <gtest/gtest.h>

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <X11/Xlib.h>

#include <optional>

#include "fake_backend/fake_backend.hpp"
#include "platform/json_record.hpp"
#include "support/environment.hpp"
#include "support/program_rig.hpp"

namespace mirovane {
namespace {
namespace fs = std::filesystem;
using namespace mirovane::test;
using namespace std::chrono_literals;

struct Rgb {
  int r, g, b;
};

// The interface's primary colour (and its hover shade) on screen.
bool primary(Rgb c) { return c.r > 200 && c.g > 110 && c.g < 170 && c.b < 100; }
bool near(Rgb a, Rgb b, int tolerance = 6) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

// One capture of the client's window, read from the root window (reading the web view's
// own window gives a blank image under Xvfb).
class Screen {
 public:
  Screen(GdkPixbuf* pb, int x, int y) : pb_(pb), x_(x), y_(y) {}
  static std::optional<Screen> capture() {
    Display* dpy = gdk_x11_get_default_xdisplay();
    Window root_return, parent, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root_return, &parent, &children, &count)) return std::nullopt;
    std::optional<Screen> out;
    for (unsigned i = 0; i < count && !out; ++i) {
      XWindowAttributes a;
      if (!XGetWindowAttributes(dpy, children[i], &a) || a.map_state != IsViewable || a.width < 900 || a.height < 500)
        continue;
      GdkPixbuf* pb = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), a.x, a.y, a.width, a.height);
      if (pb) out.emplace(pb, a.x, a.y);
    }
    if (children) XFree(children);
    return out;
  }
  Screen(const Screen&) = delete;
  Screen(Screen&& o) noexcept : pb_(std::exchange(o.pb_, nullptr)), x_(o.x_), y_(o.y_) {}
  ~Screen() {
    if (pb_) g_object_unref(pb_);
  }

  int width() const { return gdk_pixbuf_get_width(pb_); }
  int height() const { return gdk_pixbuf_get_height(pb_); }
  Rgb at(int x, int y) const {
    const guchar* p = gdk_pixbuf_get_pixels(pb_) + y * gdk_pixbuf_get_rowstride(pb_) + x * gdk_pixbuf_get_n_channels(pb_);
    return {p[0], p[1], p[2]};
  }
  void save(const fs::path& path) const { gdk_pixbuf_save(pb_, path.c_str(), "png", nullptr, nullptr); }

  // The wizard's progress dots: the current one is the only primary-coloured run about
  // 32 px wide, and the first thing in that colour from the top. Its position in the row,
  // counted in steps of one small dot and one gap (24 px), is the current slide.
  std::optional<int> current_dot() const {
    Rgb background = at(5, height() / 2);
    int top = -1;
    for (int y = 0; y < height() && top < 0; ++y)
      for (int x = 0; x < width(); ++x)
        if (primary(at(x, y))) {
          top = y;
          break;
        }
    if (top < 0 || top + 3 >= height()) return std::nullopt;
    int y = top + 3;  // the middle of a 6 px dot, clear of its rounded ends
    int start = 0;
    while (start < width() && !primary(at(start, y))) ++start;
    int end = start;
    while (end < width() && primary(at(end, y))) ++end;
    // The first primary shape must be a dot: about 32 px wide and 6 px high.
    if (end - start < 28 || end - start > 36) return std::nullopt;
    if (top + 8 < height() && primary(at((start + end) / 2, top + 8))) return std::nullopt;
    // Walk left over the earlier dots and the 8 px gaps between them.
    int left = start;
    for (int x = start - 1, gap = 0; x >= 0 && gap <= 12; --x) {
      if (near(at(x, y), background)) {
        ++gap;
      } else {
        gap = 0;
        left = x;
      }
    }
    return (start - left + 12) / 24;
  }

  // The main layout: the sidebar's white strip along the left edge, and no progress dots.
  bool main_layout() const { return !current_dot() && near(at(20, height() / 2), {255, 255, 255}, 1); }

  // The centre of the lowest primary-filled button in the right half: Next or Finish.
  std::optional<std::pair<int, int>> next_button() const {
    for (int y = height() - 1; y >= 0; --y) {
      int xs = -1, xe = -1;
      for (int x = width() / 2; x < width(); ++x) {
        if (primary(at(x, y))) {
          if (xs < 0) xs = x;
          xe = x;
        }
      }
      if (xs < 0) continue;
      // Up along a column inside the button's padding, clear of its white label.
      int column = xs + 8, top = y;
      while (top > 0 && primary(at(column, top - 1))) --top;
      if (y - top < 20) continue;  // a thin line is no button
      return std::pair{x_ + (xs + xe) / 2, y_ + (top + y) / 2};
    }
    return std::nullopt;
  }

 private:
  GdkPixbuf* pb_;
  int x_, y_;
};

std::optional<int> dot_now() {
  auto s = Screen::capture();
  return s ? s->current_dot() : std::nullopt;
}
bool main_layout_now() {
  auto s = Screen::capture();
  return s && s->main_layout();
}

bool click(int x, int y) {
  return test::run_command({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"});
}

class FirstRun : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gdk_init_check(nullptr, nullptr));
    desk_.backend().on("GET", "/api/me", Reply::json(200, me()));
    desk_.store_settings();
    desk_.store_sign_in("demo@mirovane.test");
    fs::create_directories(results_);
  }

  static json::Json me() {
    return {{"email", "demo@mirovane.test"},
            {"is_admin", false},
            {"subscription", {{"tier", "free"}}},
            {"usage",
             {{"total_words", 120}, {"avg_wpm", 98.5}, {"weekly_used", 120}, {"weekly_limit", 2000},
              {"total_sessions", 4}, {"active_streak", 1}, {"total_minutes", 1.5}}},
            {"backends", {{"available", {"cloudflare", "groq"}}, {"default", "cloudflare"}, {"supports_polish", {"groq"}}}}};
  }

  test::ChildProcess start(const std::string& log_name) {
    log_name_ = log_name;
    return desk_.start(log_name, {.page_console = true});
  }
  // Set-up has run (the tray is up) and the page has restored the stored sign-in.
  bool ready() { return desk_.tray().wait_for_item(60s) && desk_.sign_in_restored(log_name_); }
  void snapshot(const std::string& name) {
    if (auto s = Screen::capture()) s->save(results_ / (name + ".png"));
  }
  std::string log() { return desk_.log(log_name_); }

  // Its microphone is silent: the slide's automatic test finds no speech and goes on trying.
  test::ProgramBinary desk_;
  std::string log_name_;
  fs::path results_ = MIROVANE_BINARY_DIR "/test-results";
};

TEST_F(FirstRun, NextThroughToFinishReachesTheDashboardAndStaysDone) {
  auto client = start("first.log");
  ASSERT_TRUE(ready()) << log();
  ASSERT_TRUE(test::wait_until([] { return dot_now() == 0; }, test::kPatience)) << "the first slide did not show\n" << log();
  snapshot("first-run-1");

  // Five slides on this desktop: four times Next, then Finish.
  for (int slide = 0; slide < 5; ++slide) {
    std::optional<std::pair<int, int>> at;
    ASSERT_TRUE(test::wait_until(
        [&] {
          auto s = Screen::capture();
          at = s ? s->next_button() : std::nullopt;
          return at.has_value();
        },
        test::kPatience))
        << "no Next button on slide " << slide;
    test::wait_until([] { return false; }, 500ms);  // the slide's fade-in
    ASSERT_TRUE(click(at->first, at->second));
    if (slide < 4) {
      ASSERT_TRUE(test::wait_until([&] { return dot_now() == slide + 1; }, test::kPatience))
          << "slide " << slide + 1 << " did not follow; the screen shows dot " << dot_now().value_or(-1) << "\n" << log();
      snapshot("first-run-" + std::to_string(slide + 2));
    }
  }
  ASSERT_TRUE(test::wait_until(main_layout_now, test::kPatience)) << "Finish did not reach the main layout\n" << log();
  snapshot("first-run-dashboard");

  ASSERT_TRUE(test::wait_until(
      [&] {
        auto stored = json::parse(read_text(desk_.app_data() / "settings.json"));
        return stored && stored->is_object() && stored->value("onboarding_completed", false) == true;
      },
      test::kPatience))
      << read_text(desk_.app_data() / "settings.json");

  client.terminate();
  auto again = start("second.log");
  ASSERT_TRUE(ready()) << log();
  // Straight to the main layout: the wizard never shows on the way.
  bool wizard_seen = false;
  ASSERT_TRUE(test::wait_until(
      [&] {
        auto s = Screen::capture();
        if (s && s->current_dot()) wizard_seen = true;
        return s && s->main_layout();
      },
      test::kPatience))
      << log();
  EXPECT_FALSE(wizard_seen);
  snapshot("first-run-restart");
  fs::copy_file(desk_.work() / "first.log", results_ / "first-run-client.log", fs::copy_options::overwrite_existing);
}

}  // namespace
}  // namespace mirovane
