// Start-up of the real client binary: set-up failures end the process with their message,
// and shortcuts that need the missing key listener only log their line.
#include <gtest/gtest.h>

#include "platform/json_record.hpp"
#include "support/case_names.hpp"
#include "support/program_rig.hpp"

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
                    KeyListenerCase{"Ctrl+", ""}),
    mirovane::test::named_by(&KeyListenerCase::shortcut));

}  // namespace
}  // namespace mirovane
