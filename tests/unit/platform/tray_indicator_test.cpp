#include "platform/tray_indicator.hpp"

#include <dlfcn.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/log.hpp"
#include "support/desktop_bus.hpp"
#include "support/environment.hpp"

// The indicator library asks GLib for the session bus and starts watching the tray host's
// bus name at the same time, and which of the two answers first is left to chance: on a
// busy machine the watch may. The two entry points below (exported by this executable, so
// the library binds to them) pass every call through to GLib; while a test holds the bus
// back, they keep the library's bus answer until its watch has answered, which makes that
// order certain. Main thread only, like the library.
namespace {
struct BusHold {
  bool armed = false;
  int bus_requests = 0;  // by the library, while armed
  int watches = 0;
  GObject* indicator = nullptr;  // what the library's watch was for, referenced
  bool watch_answered = false;
  struct Answer {
    GAsyncReadyCallback callback;
    gpointer data;
    GAsyncResult* result;
  };
  std::vector<Answer> held;
};
BusHold bus_hold;

bool from_indicator_library(const void* callback) {
  Dl_info info{};
  return dladdr(callback, &info) && info.dli_fname && std::strstr(info.dli_fname, "appindicator");
}

void release_held_bus_answers() {
  bus_hold.watch_answered = true;
  auto held = std::move(bus_hold.held);
  bus_hold.held.clear();
  for (auto& a : held) {
    a.callback(nullptr, a.result, a.data);
    g_object_unref(a.result);
  }
}

struct HeldWatch {
  GBusNameAppearedCallback appeared;
  GBusNameVanishedCallback vanished;
  gpointer data;
  GDestroyNotify destroy;
};
}  // namespace

extern "C" void g_bus_get(GBusType type, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
  using Real = void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "g_bus_get"));
  if (!bus_hold.armed || !from_indicator_library(reinterpret_cast<const void*>(callback)))
    return real(type, cancellable, callback, data);
  ++bus_hold.bus_requests;
  real(type, cancellable,
       [](GObject*, GAsyncResult* result, gpointer p) {
         std::unique_ptr<BusHold::Answer> answer(static_cast<BusHold::Answer*>(p));
         if (bus_hold.watch_answered) return answer->callback(nullptr, result, answer->data);
         bus_hold.held.push_back({answer->callback, answer->data, G_ASYNC_RESULT(g_object_ref(result))});
       },
       new BusHold::Answer{callback, data, nullptr});
}

extern "C" guint g_bus_watch_name(GBusType type, const gchar* name, GBusNameWatcherFlags flags,
                                  GBusNameAppearedCallback appeared, GBusNameVanishedCallback vanished,
                                  gpointer data, GDestroyNotify destroy) {
  using Real = guint (*)(GBusType, const gchar*, GBusNameWatcherFlags, GBusNameAppearedCallback,
                         GBusNameVanishedCallback, gpointer, GDestroyNotify);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "g_bus_watch_name"));
  if (!bus_hold.armed || !appeared || !from_indicator_library(reinterpret_cast<const void*>(appeared)))
    return real(type, name, flags, appeared, vanished, data, destroy);
  ++bus_hold.watches;
  if (G_IS_OBJECT(data) && !bus_hold.indicator) bus_hold.indicator = G_OBJECT(g_object_ref(data));
  return real(
      type, name, flags,
      [](GDBusConnection* c, const gchar* n, const gchar* owner, gpointer p) {
        auto* w = static_cast<HeldWatch*>(p);
        w->appeared(c, n, owner, w->data);
        release_held_bus_answers();
      },
      [](GDBusConnection* c, const gchar* n, gpointer p) {
        auto* w = static_cast<HeldWatch*>(p);
        if (w->vanished) w->vanished(c, n, w->data);
        release_held_bus_answers();
      },
      new HeldWatch{appeared, vanished, data, destroy},
      [](gpointer p) {
        std::unique_ptr<HeldWatch> w(static_cast<HeldWatch*>(p));
        if (w->destroy) w->destroy(w->data);
      });
}

namespace mirovane::platform {
namespace {
using test::ExportedMenu;
using test::FakeStatusWatcher;

std::vector<std::uint8_t> solid(int w, int h, std::uint8_t r) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w * h * 4));
  for (std::size_t i = 0; i < px.size(); i += 4) px[i] = r, px[i + 1] = 0x20, px[i + 2] = 0x30, px[i + 3] = 0xff;
  return px;
}

TEST(TrayImage, DecodesPngAndRgbaAndRefusesBrokenData) {
  auto rgba = TrayImage::from_rgba(44, 44, solid(44, 44, 0x10));
  ASSERT_TRUE(rgba) << rgba.error().message;
  auto png = rgba->to_png();
  ASSERT_TRUE(png);
  EXPECT_EQ(png->substr(1, 3), "PNG");
  auto back = TrayImage::from_png(*png);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->width(), 44);
  EXPECT_EQ(back->height(), 44);

  EXPECT_FALSE(TrayImage::from_png(""));
  EXPECT_FALSE(TrayImage::from_png("not an image at all"));
  EXPECT_FALSE(TrayImage::from_png(png->substr(0, 24)));  // cut inside the header
  EXPECT_FALSE(TrayImage::from_rgba(32, 32, solid(32, 31, 0)));       // too few bytes
  EXPECT_FALSE(TrayImage::from_rgba(0, 32, {}));
}

class TrayIndicatorTest : public testing::Test {
 protected:
  TrayImage image(std::uint8_t shade = 0x10) { return *TrayImage::from_rgba(44, 44, solid(44, 44, shade)); }

  TrayOptions options() {
    TrayOptions o;
    o.id = "mirovane-tray-test";
    o.title = "Tray Test";
    o.on_menu = [this](const MenuEvent& e) { events_.push_back(e); };
    return o;
  }

  // Waits until the exported menu satisfies `pred` (exports follow widget changes
  // asynchronously) and answers the last layout read.
  ExportedMenu menu_when(const FakeStatusWatcher::Item& item, const std::function<bool(const ExportedMenu&)>& pred) {
    ExportedMenu last;
    test::run_until(
        [&] {
          auto m = watcher_.menu(item);
          if (!m) return false;
          last = *m;
          return pred(last);
        },
        std::chrono::seconds(5));
    return last;
  }

  bool status_is(const FakeStatusWatcher::Item& item, const std::string& want) {
    return test::run_until([&] { return watcher_.item_property(item, "Status") == want; }, std::chrono::seconds(5));
  }

  // First: the watcher must join the private bus that the desktop brings.
  struct Desktop {
    Desktop() { test::ensure_desktop(); }
  } desktop_;
  test::PrivateHome home_;
  FakeStatusWatcher watcher_;
  std::vector<MenuEvent> events_;
};

TEST_F(TrayIndicatorTest, ExportsMenuAndReportsChosenItems) {
  auto first = MenuItem::create("first", "First item");
  auto inner = MenuItem::create("inner", "Inner_item with underscore");
  auto off = MenuItem::create("off", "Disabled item", /*enabled=*/false);
  auto sub = Submenu::create("Sub", {*inner, MenuSeparator{}, *off});
  ASSERT_TRUE(first && inner && off && sub);
  auto menu = Menu::create({*first, MenuSeparator{}, *sub});
  ASSERT_TRUE(menu);
  auto tray = TrayIndicator::create(options(), image(), *menu);
  ASSERT_TRUE(tray) << tray.error().message;

  auto item = watcher_.wait_for_item();
  ASSERT_TRUE(item) << "the indicator never registered with the watcher";
  EXPECT_EQ(watcher_.item_property(*item, "Title"), "Tray Test");
  EXPECT_TRUE(status_is(*item, "Active"));

  // The icon is a file the host can read by name from the theme path.
  auto icon_name = watcher_.item_property(*item, "IconName");
  auto theme_path = watcher_.item_property(*item, "IconThemePath");
  ASSERT_TRUE(icon_name && theme_path);
  auto file = std::filesystem::path(*theme_path) / (*icon_name + ".png");
  EXPECT_EQ(file, tray->icon_file());
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(std::filesystem::path(*theme_path), home_.root() / "runtime" / "mirovane-tray-test");

  auto layout = menu_when(*item, [](const ExportedMenu& m) { return m.children.size() == 3; });
  EXPECT_EQ(layout.child_labels(), (std::vector<std::string>{"First item", "-", "Sub"}));
  const ExportedMenu* sub_node = layout.find("Sub");
  ASSERT_NE(sub_node, nullptr);
  EXPECT_EQ(sub_node->children_display, "submenu");
  ASSERT_EQ(sub_node->children.size(), 3u);
  EXPECT_EQ(sub_node->children[1].type, "separator");
  EXPECT_FALSE(sub_node->children[2].enabled);

  // Hosts read "_" as a mnemonic mark: a lone underscore must reach them doubled.
  EXPECT_EQ(sub_node->children[0].label, "Inner__item with underscore");
  EXPECT_EQ(inner->label().value_or(""), "Inner_item with underscore");

  ASSERT_TRUE(watcher_.click(*item, layout.find("First item")->id));
  ASSERT_TRUE(test::run_until([&] { return events_.size() == 1; }));
  EXPECT_EQ(events_[0].id, "first");
  EXPECT_EQ(events_[0].label, "First item");

  ASSERT_TRUE(watcher_.click(*item, sub_node->children[0].id));
  ASSERT_TRUE(test::run_until([&] { return events_.size() == 2; }));
  EXPECT_EQ(events_[1].id, "inner");
  EXPECT_EQ(events_[1].label, "Inner_item with underscore");
}

TEST_F(TrayIndicatorTest, LaterChangesReachTheHost) {
  auto status = MenuItem::create("status", "Not connected");
  auto quit = MenuItem::create("quit", "Quit");
  auto menu = Menu::create({*status, *quit});
  auto tray = TrayIndicator::create(options(), image(), *menu);
  ASSERT_TRUE(tray) << tray.error().message;
  auto item = watcher_.wait_for_item();
  ASSERT_TRUE(item);

  ASSERT_TRUE(status->set_label("Recording..."));
  EXPECT_EQ(status->label().value_or(""), "Recording...");
  ASSERT_TRUE(quit->set_enabled(false));
  auto layout = menu_when(*item, [](const ExportedMenu& m) {
    return m.find("Recording...") && m.find("Quit") && !m.find("Quit")->enabled;
  });
  EXPECT_EQ(layout.child_labels(), (std::vector<std::string>{"Recording...", "Quit"}));

  // Hidden is passive: the host keeps the item but does not show it; showing restores it.
  ASSERT_TRUE(tray->set_visible(false));
  EXPECT_FALSE(tray->visible());
  EXPECT_TRUE(status_is(*item, "Passive"));
  ASSERT_TRUE(tray->set_visible(true));
  EXPECT_TRUE(status_is(*item, "Active"));

  // A new menu replaces the old one, and its items report through the same handler.
  auto other = MenuItem::create("other", "Other");
  auto replacement = Menu::create({*other});
  ASSERT_TRUE(tray->set_menu(*replacement));
  layout = menu_when(*item, [](const ExportedMenu& m) { return m.child_labels() == std::vector<std::string>{"Other"}; });
  ASSERT_EQ(layout.child_labels(), std::vector<std::string>{"Other"});
  ASSERT_TRUE(watcher_.click(*item, layout.children[0].id));
  ASSERT_TRUE(test::run_until([&] { return !events_.empty(); }));
  EXPECT_EQ(events_.back().id, "other");

  // An item of a replaced menu stays usable by whoever still holds it.
  EXPECT_TRUE(status->set_label("Connected"));
  EXPECT_EQ(status->label().value_or(""), "Connected");

  // A changed image gets a new file name, so hosts that cache by name see it.
  auto old_file = tray->icon_file();
  ASSERT_TRUE(tray->set_icon(image(0x90)));
  EXPECT_NE(tray->icon_file(), old_file);
  EXPECT_TRUE(std::filesystem::exists(tray->icon_file()));
  EXPECT_FALSE(std::filesystem::exists(old_file));
}

// The watch answers before the library has its bus: the library then never registers
// by itself, and the tray registers the item it exports for it.
TEST_F(TrayIndicatorTest, HostSeenBeforeTheBusIsAnsweredStillGetsTheItem) {
  auto status = MenuItem::create("status", "Not connected");
  auto menu = Menu::create({*status});
  auto o = options();
  // An id of its own: the library keeps this indicator on the bus after the test.
  o.id = "mirovane-tray-held-test";
  bus_hold = {};
  bus_hold.armed = true;
  std::optional<TrayIndicator> tray;
  {
    auto created = TrayIndicator::create(o, image(), *menu);
    bus_hold.armed = false;
    ASSERT_TRUE(created) << created.error().message;
    tray = std::move(*created);
  }
  if (bus_hold.bus_requests == 0 || bus_hold.watches == 0 || !bus_hold.indicator)
    GTEST_SKIP() << "the indicator library does not ask for the bus and the host the way this test holds back";

  std::optional<test::FakeStatusWatcher::Item> item;
  {
    log::set_filter("info");
    log::Capture logs;
    item = watcher_.wait_for_item();
    // Once, whether the library missed the host (this one does) or found it after all.
    EXPECT_LE(logs.count("registering its item"), 1u);
    log::init_from_env();
  }
  ASSERT_TRUE(item) << "the indicator never registered with the watcher";
  EXPECT_TRUE(bus_hold.held.empty());
  EXPECT_EQ(watcher_.item_property(*item, "Title"), "Tray Test");
  EXPECT_TRUE(status_is(*item, "Active"));
  ASSERT_TRUE(status->set_label("Recording..."));
  auto layout = menu_when(*item, [](const ExportedMenu& m) { return m.child_labels() == std::vector<std::string>{"Recording..."}; });
  ASSERT_EQ(layout.child_labels(), std::vector<std::string>{"Recording..."});
  ASSERT_TRUE(watcher_.click(*item, layout.children[0].id));
  ASSERT_TRUE(test::run_until([&] { return events_.size() == 1; }));
  EXPECT_EQ(events_[0].id, "status");
  ASSERT_TRUE(tray->set_visible(false));
  EXPECT_TRUE(status_is(*item, "Passive"));
  ASSERT_TRUE(tray->set_visible(true));
  EXPECT_TRUE(status_is(*item, "Active"));

  tray.reset();
  GObject* indicator = std::exchange(bus_hold.indicator, nullptr);
  if (indicator->ref_count == 2) {
    // Beside the reference taken above, the library keeps one of its own after missing
    // the host: the dropped tray hides the item that stays. Both references are given
    // back here, so that the indicator leaves the bus before the next test.
    EXPECT_TRUE(status_is(*item, "Passive"));
    g_object_unref(indicator);
  }
  g_object_unref(indicator);
}

TEST_F(TrayIndicatorTest, MissingLibraryIsAnErrorNamingWhatWasTried) {
  auto menu = Menu::create({*MenuItem::create("quit", "Quit")});
  auto o = options();
  o.libraries = {"libmirovane-no-such-indicator.so.1", "libmirovane-none-either.so.3"};
  auto tray = TrayIndicator::create(o, image(), *menu);
  ASSERT_FALSE(tray);
  EXPECT_NE(tray.error().message.find("libmirovane-no-such-indicator.so.1, libmirovane-none-either.so.3"),
            std::string::npos)
      << tray.error().message;
}

TEST_F(TrayIndicatorTest, GtkWorkOffTheMainThreadIsRefused) {
  auto item = MenuItem::create("status", "Not connected");
  ASSERT_TRUE(item);
  Result<void> changed;
  Result<MenuItem> built = fail("not run");
  std::thread([&] {
    changed = item->set_label("Recording...");
    built = MenuItem::create("x", "y");
  }).join();
  EXPECT_FALSE(changed);
  EXPECT_FALSE(built);
  EXPECT_EQ(item->label().value_or(""), "Not connected");
}

// A tray host that starts after the program, or starts again, still gets the item.
class TrayHostTest : public testing::Test {
 protected:
  struct Desktop {
    Desktop() { test::ensure_desktop(); }
  } desktop_;
  test::PrivateHome home_;
  std::unique_ptr<FakeStatusWatcher> watcher_;

  static TrayOptions options() {
    TrayOptions o;
    o.id = "mirovane-tray-test";
    o.title = "Tray Test";
    return o;
  }
  static TrayImage image() { return *TrayImage::from_rgba(44, 44, solid(44, 44, 0x10)); }

  // The item registered with the current host and the labels of its menu, once they read
  // as `labels`.
  void expect_item_with(const std::vector<std::string>& labels) {
    auto item = watcher_->wait_for_item();
    ASSERT_TRUE(item) << "the indicator never registered with the watcher";
    EXPECT_EQ(watcher_->item_property(*item, "Title"), "Tray Test");
    std::vector<std::string> last;
    test::run_until([&] {
      auto m = watcher_->menu(*item);
      if (m) last = m->child_labels();
      return last == labels;
    });
    EXPECT_EQ(last, labels);
  }
};

TEST_F(TrayHostTest, HostStartingLaterOrAgainGetsTheItem) {
  auto menu = Menu::create({*MenuItem::create("quit", "Quit")});
  auto tray = TrayIndicator::create(options(), image(), *menu);
  ASSERT_TRUE(tray) << tray.error().message;
  // No host yet: long enough for the library to settle without one.
  test::run_until([] { return false; }, std::chrono::milliseconds(300));

  watcher_ = std::make_unique<FakeStatusWatcher>();
  expect_item_with({"Quit"});

  // The host goes away and comes back: the item is registered with the new one.
  watcher_.reset();
  test::run_until([] { return false; }, std::chrono::milliseconds(300));
  watcher_ = std::make_unique<FakeStatusWatcher>();
  expect_item_with({"Quit"});
}

}  // namespace
}  // namespace mirovane::platform
