#include "platform/tray_indicator.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "support/desktop_bus.hpp"
#include "support/environment.hpp"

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

}  // namespace
}  // namespace mirovane::platform
