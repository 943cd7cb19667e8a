// Start-up of the real client binary: set-up failures end the process with their message,
// and shortcuts that need the missing key listener only log their line.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/json_record.hpp"
#include "support/desktop_bus.hpp"
#include "support/environment.hpp"

namespace mirovane {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Startup : public testing::Test {
 protected:
  void store_settings(const json::Json& settings) {
    fs::create_directories(home_.app_data());
    std::ofstream(home_.app_data() / "settings.json") << json::dump(settings);
  }
  test::ChildProcess start(const std::string& log_name, const std::string& filter = "warn") {
    return test::ChildProcess::spawn({MIROVANE_BINARY_DIR "/mirovane"}, {{"MIROVANE_LOG", filter}, {"NO_AT_BRIDGE", "1"}},
                                     "", (work_.path() / log_name).string());
  }
  std::string log(const std::string& name) { return read_text(work_.path() / name); }

  test::PrivateHome home_;
  test::Xvfb xvfb_;
  test::DbusSession bus_;
  test::FakeStatusWatcher watcher_;
  test::TempDir work_;
};

TEST_F(Startup, AShortcutAnotherProgramHoldsStopsStartUp) {
  auto first = start("first.log");
  ASSERT_TRUE(watcher_.wait_for_item(60s)) << log("first.log");  // set-up done: Shift+A is taken
  auto second = start("second.log");
  auto status = second.wait_for(60s);
  ASSERT_TRUE(status) << "the second client kept running";
  EXPECT_NE(*status, 0);
  EXPECT_NE(log("second.log").find("Failed to setup app: HotKey already registered: Shift+KeyA"), std::string::npos)
      << log("second.log");
  EXPECT_TRUE(first.running());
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
                    KeyListenerCase{"Ctrl+", ""}));

}  // namespace
}  // namespace mirovane
