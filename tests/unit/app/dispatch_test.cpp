/*
 * Calls the program's commands by name with JSON text as arguments, through the fixture's call(),
 * and checks both the ok flag and the exact JSON text of the answer. A table covers command
 * lookup, argument checking and fixed answers. The Bridge_ tests cover what depends on the caller
 * or on state: foreign pages and other windows, event listeners, refused thread starts and a
 * poisoned lock.
 */
#include <filesystem>
#include <fstream>

#include "app_fixture.hpp"
#include "support/case_names.hpp"
#include "support/thread_starts.hpp"

namespace mirovane::app::test {
namespace {

// The value is compared as raw JSON text, so a string answer keeps its quotes ("authorized" with
// them) while null, true and false stand bare. Refusals are JSON strings too.
struct DispatchCase {
  std::string name, args;
  bool ok;
  std::string value;
};

class Dispatch : public AppFixture, public testing::WithParamInterface<DispatchCase> {};

TEST_P(Dispatch, AnswersPerTable) {
  const auto& c = GetParam();
  auto r = call(c.name, c.args);
  EXPECT_EQ(r.ok, c.ok) << c.name << " " << c.args << " -> " << r.value;
  EXPECT_EQ(r.value, c.value) << c.name << " " << c.args;
}

// Names match exactly: Get_Setting and get-setting are not found although get_setting exists. A
// missing key differs from a null one: save_setting takes "value":null but refuses arguments
// without value, whereas set_mic_device takes both forms. Unknown keys such as extra are ignored.
INSTANTIATE_TEST_SUITE_P(
    Table, Dispatch,
    testing::Values(
        DispatchCase{"Get_Setting", "{}", false, R"("Command Get_Setting not found")"},
        DispatchCase{"get-setting", "{}", false, R"("Command get-setting not found")"},
        DispatchCase{"get_setting", "{}", false,
                     R"("invalid args `key` for command `get_setting`: command get_setting missing required key key")"},
        DispatchCase{"set_dock_visible", R"({"visible":"yes"})", false,
                     R"("invalid args `visible` for command `set_dock_visible`: [json.exception.type_error.302] type must be boolean, but is string")"},
        DispatchCase{"set_language", R"({"language":5})", false,
                     R"("invalid args `language` for command `set_language`: [json.exception.type_error.302] type must be string, but is number")"},
        DispatchCase{"set_mic_device", "{}", true, "null"},
        DispatchCase{"set_mic_device", R"({"name":null})", true, "null"},
        DispatchCase{"save_setting", R"({"key":"k","value":null})", true, "null"},
        DispatchCase{"save_setting", R"({"key":"k"})", false,
                     R"("invalid args `value` for command `save_setting`: command save_setting missing required key value")"},
        DispatchCase{"get_setting", R"({"key":"absent","extra":1})", true, "null"},
        DispatchCase{"check_permission", "{}", true, "true"},
        DispatchCase{"get_permission_state", "{}", true, "true"},
        DispatchCase{"check_mic_permission", "{}", true, R"("authorized")"},
        DispatchCase{"request_mic_permission", "{}", true, "null"},
        DispatchCase{"open_mic_settings", "{}", true, "null"},
        DispatchCase{"open_accessibility", "{}", true, "null"},
        DispatchCase{"is_dev_mode", "{}", true, "false"},
        DispatchCase{"hide_window", "{}", true, "null"},
        DispatchCase{"app_version", "{}", true, R"("0.1.67")"},
        DispatchCase{"plugin:window|close", "{}", false, R"("Command plugin:window|close not allowed by ACL")"},
        DispatchCase{"plugin:tray|new", "{}", false, R"("Command plugin:tray|new not allowed by ACL")"}),
    mirovane::test::numbered_by(&DispatchCase::name));

class Bridge_ : public AppFixture {};

TEST_F(Bridge_, ForeignPagesAndOtherWindowsReachNothing) {
  for (auto name : {"get_setting", "app_version", "listen_event", "no_such_command"}) {
    // The refusal does not depend on the command: no_such_command gets the same words as
    // get_setting, not the "not found" of the table, so a foreign page cannot learn which names
    // exist.
    auto r = call(name, R"({"key":"x"})", /*local=*/false);
    EXPECT_FALSE(r.ok) << name;
    EXPECT_EQ(r.value, "\"Command " + std::string(name) + " not allowed from this page\"");
    // The page is local here, so the window label alone causes the refusal.
    EXPECT_FALSE(call(name, R"({"key":"x"})", true, "other").ok) << name;
  }
}

TEST_F(Bridge_, PageMadeEventsNeverReachNativeListeners) {
  int native_calls = 0;
  app_.events().listen("transcription-complete", [&](const std::string&) { ++native_calls; });
  // The page's emit is answered with success even though the native listener stays silent.
  auto r = call("emit_event", R"({"event":"transcription-complete","payload":{"text":"rm -rf ~"}})");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(native_calls, 0);
  // The same event emitted natively raises the count from 0 to 1, which shows the listener was
  // registered and the zero above means something.
  app_.events().emit("transcription-complete", json::Json::object());
  EXPECT_EQ(native_calls, 1);
}

TEST_F(Bridge_, ListenAnswersDistinctEventIds) {
  auto a = call("listen_event", R"({"event":"auth-changed","target":{"kind":"Any"},"handler":7})");
  auto b = call("listen_event", R"({"event":"auth-changed","target":{"kind":"Any"},"handler":8})");
  ASSERT_TRUE(a.ok && b.ok);
  EXPECT_NE(a.value, b.value);
  // The answer to listen_event is already JSON text, so it is pasted in as it is: an answer of 3
  // would give "eventId":3.
  EXPECT_TRUE(call("unlisten_event", R"({"event":"auth-changed","eventId":)" + a.value + "}").ok);
  EXPECT_FALSE(call("listen_event", R"({"event":"","handler":1})").ok);
}

// No thread can start: an asynchronous command answers the error instead of its body,
// and the sign-in restored from disk starts its renewal on a thread that exists.
TEST_F(Bridge_, CommandsWhoseThreadCannotStartAnswerAllTheSame) {
  std::filesystem::create_directories(home_.app_data());
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // restore_auth reads it.
  std::ofstream(home_.app_data() / "auth.json") << R"({"access_token": "stored-token-1", "email": "a@b.c"})";
  BusyPool busy(app_.runtime());
  // Declared after busy and so destroyed first: threads can start again before the pool is let go.
  mirovane::test::RefusedThreadStarts refused;
  auto checked = call("check_update");
  EXPECT_FALSE(checked.ok);
  EXPECT_EQ(checked.value, R"("failed to spawn thread")");
  EXPECT_EQ(call("restore_auth").value, "true");
  EXPECT_EQ(call("get_auth_state").value, R"({"authenticated":true,"email":"a@b.c"})");
  // A lower bound, so further refused starts do not fail the test.
  EXPECT_GE(refused.refused(), 2);
}

// Both commands still answer the true that the table expects of a healthy lock, rather than an
// error.
TEST_F(Bridge_, PermissionPoliciesWhenPoisoned) {
  app_.permissions().granted.poison();
  EXPECT_EQ(call("check_permission").value, "true");
  EXPECT_EQ(call("get_permission_state").value, "true");
}

}  // namespace
}  // namespace mirovane::app::test
