#include "app/tray.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/kv_store.hpp"
#include "platform/log.hpp"
#include "support/desktop_bus.hpp"
#include "support/environment.hpp"
#include "support/files_cannot_grow.hpp"

namespace mirovane::app {
namespace {
using mirovane::test::ExportedMenu;
using mirovane::test::FakeStatusWatcher;
using Labels = std::vector<std::string>;

std::string png_of(int w, int h) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w * h * 4), 0xff);
  return *platform::TrayImage::from_rgba(w, h, px)->to_png();
}

RgbaIcon window_icon() { return {32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 0x80)}; }

TEST(TrayImageChoice, FallsBackInOrder) {
  struct Case {
    const char* name;
    TrayImages images;
    int width;  // 0: fails
  };
  const std::string logo = png_of(44, 44), app_icon = png_of(1024, 1024);
  const Case cases[] = {
      {"logo decodes", {logo, window_icon(), app_icon}, 44},
      {"broken logo takes the window icon", {std::string("\x89PNG broken"), window_icon(), app_icon}, 32},
      {"no logo takes the window icon", {std::nullopt, window_icon(), app_icon}, 32},
      {"no window icon takes the app icon", {std::string("junk"), std::nullopt, app_icon}, 1024},
      {"broken window icon takes the app icon", {std::string("junk"), RgbaIcon{32, 32, {1, 2, 3}}, app_icon}, 1024},
      {"nothing decodes", {std::string("junk"), std::nullopt, "junk"}, 0},
  };
  for (const auto& c : cases) {
    auto chosen = choose_tray_image(c.images);
    if (c.width == 0) {
      ASSERT_FALSE(chosen) << c.name;
      EXPECT_EQ(chosen.error().message, kTrayIconFailure) << c.name;
    } else {
      ASSERT_TRUE(chosen) << c.name;
      EXPECT_EQ(chosen->width(), c.width) << c.name;
    }
  }
}

// The menu handler's decisions, without a display: ids, the shown name and the fresh list.
TEST(TrayMenuHandler, DeviceChoiceFollowsTheShownNameAndStrictIds) {
  struct Case {
    std::string id, label;
    std::vector<std::string> devices;  // the list at the moment of the choice
    std::optional<std::string> chosen;
  };
  const std::vector<std::string> ab{"A", "B"};
  const Case cases[] = {
      {"mic-device-1", "B", ab, "B"},
      {"mic-device-+1", "B", ab, "B"},
      // A was unplugged after the menu was built: B is still B.
      {"mic-device-1", "B", {"B"}, "B"},
      // ...and the item that showed A never selects the device now at index 0.
      {"mic-device-0", "A", {"B"}, std::nullopt},
      // A device plugged in before A shifts the indices: the shown name still wins.
      {"mic-device-0", "A", {"0-new", "A", "B"}, "A"},
      {"mic-device-", "A", ab, std::nullopt},
      {"mic-device-+", "A", ab, std::nullopt},
      {"mic-device--1", "A", ab, std::nullopt},
      {"mic-device-1x", "B", ab, std::nullopt},
      {"mic-device- 1", "B", ab, std::nullopt},
      {"mic-device-99999999999999999999", "B", ab, std::nullopt},
      {"mic-device-1", "B", {}, std::nullopt},
      {"status", "B", ab, std::nullopt},
      {"something-else", "B", ab, std::nullopt},
  };
  for (const auto& c : cases) {
    AppState state("localhost:1", "Shift+A");
    TrayActions actions{[&] { return Result<std::vector<std::string>>(c.devices); }, {}, {}};
    tray_menu_handler(state, actions, {c.id, c.label});
    EXPECT_EQ(*state.mic_device.lock(), c.chosen) << c.id << " / " << c.label;
  }
}

TEST(TrayMenuHandler, FailingListDefaultAndPoisonedChoice) {
  log::set_filter("warn");
  AppState state("localhost:1", "Shift+A");
  *state.mic_device.lock() = "B";
  TrayActions failing{[] { return Result<std::vector<std::string>>(fail("no sound card")); }, {}, {}};
  tray_menu_handler(state, failing, {"mic-device-0", "A"});
  EXPECT_EQ(*state.mic_device.lock(), "B");

  tray_menu_handler(state, failing, {"mic-default", "System Default"});
  EXPECT_EQ(*state.mic_device.lock(), std::nullopt);

  // Poisoned: the default choice is skipped silently, a device choice warns and applies.
  TrayActions ok{[] { return Result<std::vector<std::string>>(std::vector<std::string>{"A"}); }, {}, {}};
  state.mic_device.poison();
  log::Capture logs;
  *state.mic_device.lock() = "A";
  tray_menu_handler(state, ok, {"mic-default", "System Default"});
  EXPECT_EQ(*state.mic_device.lock(), "A");
  EXPECT_EQ(logs.lines().size(), 0u);
  *state.mic_device.lock() = std::nullopt;
  tray_menu_handler(state, ok, {"mic-device-0", "A"});
  EXPECT_EQ(*state.mic_device.lock(), "A");
  EXPECT_EQ(logs.count("Recovering from poisoned Mutex: poisoned lock: another task failed inside"), 1u);
  log::init_from_env();
}

class TrayTest : public testing::Test {
 protected:
  struct Desktop {
    Desktop() { mirovane::test::ensure_desktop(); }
  } desktop_;
  mirovane::test::PrivateHome home_;
  FakeStatusWatcher watcher_;
  AppState state_{"localhost:1", "Shift+A"};
  std::vector<std::string> devices_{"A", "B_x"};
  bool devices_fail_ = false;
  int shown_ = 0;
  std::optional<int> exit_status_;

  TrayActions actions() {
    return {[this]() -> Result<std::vector<std::string>> {
              if (devices_fail_) return fail("cannot list devices");
              return devices_;
            },
            [this] { ++shown_; }, [this](int status) { exit_status_ = status; }};
  }
  DeviceLister lister() { return actions().list_input_devices; }

  // The next test's tray takes the same bus path: let this one go away completely first.
  void TearDown() override {
    state_.tray.lock()->reset();
    state_.status_item.lock()->reset();
    state_.mic_submenu.lock()->reset();
    mirovane::test::drain_main_context();
  }

  FakeStatusWatcher::Item build() {
    auto built = build_tray(state_, actions(), {png_of(44, 44), std::nullopt, ""});
    EXPECT_TRUE(built) << built.error().message;
    auto item = watcher_.wait_for_item();
    EXPECT_TRUE(item) << "the tray never registered";
    return item.value_or(FakeStatusWatcher::Item{});
  }

  ExportedMenu menu_when(const FakeStatusWatcher::Item& item, const std::function<bool(const ExportedMenu&)>& pred) {
    ExportedMenu last;
    mirovane::test::run_until([&] {
      auto m = watcher_.menu(item);
      if (m) last = *m;
      return m && pred(last);
    }, mirovane::test::kPatience);
    return last;
  }

  static Labels mic_labels(const ExportedMenu& m) {
    auto* mic = m.find("Microphone");
    return mic ? mic->child_labels() : Labels{};
  }

  // The item registers before its menu is filled in: wait for the entry, as a host would.
  void click(const FakeStatusWatcher::Item& item, const std::string& label) {
    auto m = menu_when(item, [&](const ExportedMenu& m) { return m.find(label) != nullptr; });
    auto* node = m.find(label);
    ASSERT_NE(node, nullptr) << label;
    ASSERT_TRUE(watcher_.click(item, node->id));
    // The event is handled on this thread's loop: let it run.
    mirovane::test::drain_main_context();
  }

  std::string status_text() {
    auto item = *state_.status_item.lock();
    return item ? item->label().value_or("?") : "";
  }

  std::string settings_file() {
    std::ifstream in(home_.app_data() / "settings.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

TEST_F(TrayTest, BuiltMenuAndRebuildWithDevices) {
  auto item = build();
  EXPECT_EQ(watcher_.item_property(item, "Title"), "Mirovane");
  auto m = menu_when(item, [](const ExportedMenu& m) { return m.children.size() == 6; });
  EXPECT_EQ(m.child_labels(),
            (Labels{"Not connected", "-", "Microphone", "-", "Show Mirovane", "Quit Mirovane"}));
  EXPECT_EQ(mic_labels(m), Labels{"System Default"});
  EXPECT_TRUE(state_.status_item.lock()->has_value());
  EXPECT_TRUE(state_.mic_submenu.lock()->has_value());
  EXPECT_TRUE(state_.tray.lock()->has_value());

  update_tray_status(state_, "Recording...");
  ASSERT_TRUE(refresh_tray_mic_devices(state_, lister()));
  m = menu_when(item, [](const ExportedMenu& m) { return mic_labels(m).size() == 4; });
  EXPECT_EQ(m.child_labels(),
            (Labels{"Recording...", "-", "Microphone", "-", "Show Mirovane", "Quit Mirovane"}));
  // Hosts see the underscore doubled (a lone one is a mnemonic mark to them).
  EXPECT_EQ(mic_labels(m), (Labels{"System Default", "-", "A", "B__x"}));

  // Choosing from the rebuilt menu, then after A is unplugged.
  click(item, "B__x");
  EXPECT_EQ(*state_.mic_device.lock(), "B_x");
  click(item, "System Default");
  EXPECT_EQ(*state_.mic_device.lock(), std::nullopt);
  devices_ = {"B_x"};
  click(item, "A");
  EXPECT_EQ(*state_.mic_device.lock(), std::nullopt);
  click(item, "B__x");
  EXPECT_EQ(*state_.mic_device.lock(), "B_x");

  // A list that cannot be read leaves the default and the separator.
  devices_fail_ = true;
  ASSERT_TRUE(refresh_tray_mic_devices(state_, lister()));
  m = menu_when(item, [](const ExportedMenu& m) { return mic_labels(m).size() == 2; });
  EXPECT_EQ(mic_labels(m), (Labels{"System Default", "-"}));
  ASSERT_FALSE(m.children.empty());
  EXPECT_EQ(m.children[0].label, "Recording...");
}

TEST_F(TrayTest, ShowAndQuit) {
  auto item = build();
  click(item, "Show Mirovane");
  EXPECT_EQ(shown_, 1);
  EXPECT_FALSE(exit_status_);

  // Quitting saves what the stores hold before the process ends.
  auto store = platform::open_app_store("com.mirovane.client", "settings.json");
  ASSERT_TRUE(store);
  store->set("ui_language", "de");
  click(item, "Quit Mirovane");
  EXPECT_EQ(exit_status_, 0);
  EXPECT_NE(settings_file().find("\"ui_language\": \"de\""), std::string::npos) << settings_file();

  click(item, "Not connected");  // the status line does nothing
  EXPECT_EQ(shown_, 1);
}

TEST_F(TrayTest, StatusFromAnotherThreadDuringARebuildIsNeitherLostNorBlocking) {
  auto item = build();
  // The change is queued for the main thread, which is busy rebuilding before it gets
  // to it: the rebuild must not wait on the caller, and the change must land on the
  // status line the rebuild installed.
  mirovane::test::drain_main_context();
  std::atomic<bool> done{false};
  std::thread caller([&] {
    update_tray_status(state_, "Recording...");
    done = true;
  });
  ASSERT_TRUE(mirovane::test::wait_until([] { return mirovane::test::main_context_pending(); }));
  ASSERT_TRUE(refresh_tray_mic_devices(state_, lister()));
  ASSERT_TRUE(mirovane::test::run_until([&] { return done.load(); }));
  caller.join();
  mirovane::test::drain_main_context();  // the caller did not wait for its change to be applied
  EXPECT_EQ(status_text(), "Recording...");
  auto m = menu_when(item, [](const ExportedMenu& m) { return !m.children.empty() && m.children[0].label == "Recording..."; });
  ASSERT_FALSE(m.children.empty());
  EXPECT_EQ(m.children[0].label, "Recording...");

  update_tray_status(state_, "Connected");  // on the main thread: applied at once
  EXPECT_EQ(status_text(), "Connected");
}

TEST_F(TrayTest, VisibilityIsAppliedAndStored) {
  auto item = build();
  ASSERT_TRUE(set_tray_visible(state_, false));
  EXPECT_TRUE(mirovane::test::run_until([&] { return watcher_.item_property(item, "Status") == "Passive"; }));
  EXPECT_NE(settings_file().find("\"tray_visible\": false"), std::string::npos);
  ASSERT_TRUE(set_tray_visible(state_, true));
  EXPECT_TRUE(mirovane::test::run_until([&] { return watcher_.item_property(item, "Status") == "Active"; }));
  EXPECT_NE(settings_file().find("\"tray_visible\": true"), std::string::npos);

  // At the next start only the boolean false hides the tray.
  const std::vector<std::pair<json::Json, bool>> stored_values{{false, true}, {"false", false}, {0, false}};
  for (const auto& [stored, hidden] : stored_values) {
    auto store = platform::open_app_store("com.mirovane.client", "settings.json");
    store->set("tray_visible", stored);
    ASSERT_TRUE(store->save());
    ASSERT_TRUE((*state_.tray.lock())->set_visible(true));
    apply_stored_tray_visibility(state_);
    EXPECT_EQ((*state_.tray.lock())->visible(), !hidden) << stored.dump();
  }
}

// A choice the settings cannot keep is undone: at the next start the tray shows as now.
TEST_F(TrayTest, VisibilityThatCannotBeStoredIsRefusedAndUndone) {
  auto item = build();
  ASSERT_TRUE(set_tray_visible(state_, true));
  const std::string before = settings_file();
  Result<void> hidden;
  {
    mirovane::test::FilesCannotGrow full;
    hidden = set_tray_visible(state_, false);
  }
  ASSERT_FALSE(hidden);
  EXPECT_NE(hidden.error().message.find("settings.json: File too large"), std::string::npos) << hidden.error().message;
  EXPECT_TRUE((*state_.tray.lock())->visible());
  EXPECT_TRUE(mirovane::test::run_until([&] { return watcher_.item_property(item, "Status") == "Active"; }));
  EXPECT_EQ(settings_file(), before);
}

TEST_F(TrayTest, PoisonedLocks) {
  build();
  ASSERT_TRUE(set_tray_visible(state_, true));
  const std::string before = settings_file();

  // A poisoned status line skips the change silently.
  state_.status_item.poison();
  log::set_filter("warn");
  {
    log::Capture logs;
    update_tray_status(state_, "Recording...");
    EXPECT_EQ(logs.lines().size(), 0u);
  }
  EXPECT_EQ(status_text(), "Not connected");
  // A rebuild reads the text after a warning, then refuses to install the new menu.
  {
    log::Capture logs;
    auto r = refresh_tray_mic_devices(state_, lister());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kPoisonedLock);
    EXPECT_EQ(logs.count("Recovering from poisoned Mutex"), 1u);
  }
  log::init_from_env();

  state_.tray.poison();
  auto hidden = set_tray_visible(state_, false);
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().message, kPoisonedLock);
  EXPECT_EQ(settings_file(), before);  // nothing stored
  auto r = refresh_tray_mic_devices(state_, lister());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kPoisonedLock);
}

}  // namespace
}  // namespace mirovane::app
