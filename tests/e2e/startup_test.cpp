// Start-up of the real client binary: set-up failures end the process with their message
// (a second launch of the program itself is the hand-over of window_test),
// shortcuts that need the missing key listener only log their line, and stored files too
// deeply nested to read leave the program starting as on a first run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/json_record.hpp"
#include "support/alsa_test_config.hpp"
#include "support/case_names.hpp"
#include "support/program_rig.hpp"
#include "support/x11_rig.hpp"

namespace mirovane {
namespace {
using namespace std::chrono_literals;

class Startup : public testing::Test {
 protected:
  void store_settings(const json::Json& settings) { desk_.write_settings(settings); }
  test::ChildProcess start(const std::string& log_name, const std::string& filter = "warn") {
    return desk_.start(log_name, {.log_filter = filter});
  }
  std::string log(const std::string& name) { return desk_.log(name); }

  test::ProgramBinary desk_;
  test::FakeStatusWatcher& watcher_ = desk_.tray();
};

TEST_F(Startup, AShortcutAnotherProgramHoldsStopsStartUp) {
  test::HeldShortcut other;  // another application's grab of Shift+A
  ASSERT_TRUE(other.held());
  auto client = start("client.log");
  auto status = client.wait_for(60s);
  ASSERT_TRUE(status) << "the client kept running";
  EXPECT_NE(*status, 0);
  EXPECT_NE(log("client.log").find("Failed to setup app: HotKey already registered: Shift+KeyA"), std::string::npos)
      << log("client.log");
}

struct KeyListenerCase {
  std::string shortcut, line;
};

class KeyListenerLines : public Startup, public testing::WithParamInterface<KeyListenerCase> {};

TEST_P(KeyListenerLines, AreWrittenAndStartUpGoesOn) {
  store_settings({{"shortcut", GetParam().shortcut}});
  auto client = start("client.log");
  ASSERT_TRUE(watcher_.wait_for_item(60s)) << log("client.log");
  EXPECT_TRUE(client.running());
  auto text = log("client.log");
  if (GetParam().line.empty()) {
    EXPECT_EQ(text.find("FKeyListener"), std::string::npos) << text;
  } else {
    EXPECT_NE(text.find(GetParam().line), std::string::npos) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shortcuts, KeyListenerLines,
    testing::Values(KeyListenerCase{"FN", "ERROR mirovane_client_lib] Startup: FKeyListener failed for Fn key: "
                                          "FKeyListener not supported on this platform"},
                    KeyListenerCase{"F5", "WARN  mirovane_client_lib] Startup: FKeyListener failed for F-key: "
                                          "FKeyListener not supported on this platform"},
                    KeyListenerCase{"Ctrl+", ""}),
    mirovane::test::named_by(&KeyListenerCase::shortcut));

TEST_F(Startup, StoredFilesNestedAMillionLevelsReadAsUnreadable) {
  // The shape of each file the program writes, with a value a million levels deep.
  auto nested = [](const std::string& key) {
    return "{\"" + key + "\":" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}";
  };
  const auto settings = desk_.app_data() / "settings.json", auth = desk_.app_data() / "auth.json";
  std::filesystem::create_directories(desk_.app_data());
  std::ofstream(settings) << nested("server_url");
  std::ofstream(auth) << nested("access_token");
  auto client = start("client.log", "info");
  auto logged = [&](const std::string& line) {
    return test::wait_until([&] { return log("client.log").find(line) != std::string::npos; }, 60s);
  };
  // Set-up has run with the default shortcut, and the window shows.
  ASSERT_TRUE(watcher_.wait_for_item(60s)) << log("client.log");
  EXPECT_TRUE(logged("Registered shortcut Shift+KeyA")) << log("client.log");
  EXPECT_TRUE(test::wait_until(
      [] { return test::run_command({"xdotool", "search", "--onlyvisible", "--name", "^Mirovane$"}); }, 30s));
  // The page has asked for the stored sign-in, and only the sign-in form asks for a
  // captcha, here from the default server.
  EXPECT_TRUE(logged("Ignoring unreadable store file " + settings.string())) << log("client.log");
  EXPECT_TRUE(logged("Ignoring unreadable store file " + auth.string())) << log("client.log");
  EXPECT_TRUE(logged("[captcha] fetching challenge from https://api.mirovane.com/")) << log("client.log");
  EXPECT_EQ(log("client.log").find("Restored the stored sign-in"), std::string::npos) << log("client.log");
  EXPECT_TRUE(client.running());
  // Like any unreadable file, each stays until the program next saves its store.
  EXPECT_TRUE(test::read_text(settings) == nested("server_url"));  // not printed: 2 MB each
  EXPECT_TRUE(test::read_text(auth) == nested("access_token"));
}

}  // namespace
}  // namespace mirovane
