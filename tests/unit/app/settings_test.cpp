/*
 * Sends the settings commands by name, as the page would, and compares their JSON answers with
 * defaults, with the in-memory copies and with the text of settings.json. Most tests share a
 * fixture that supplies the app and its home folder, so a value stored by one call is there for
 * the next call in that test. Typed reads and failed saves run from tables, while poisoned locks,
 * a stalled save by another program and a directory in the file's place have tests of their own.
 * The last test needs no app and reads the start-up values straight from a file it writes.
 */
#include "app/settings.hpp"

#include <fstream>

#include "app_fixture.hpp"
#include "platform/kv_store.hpp"
#include "platform/log.hpp"
#include "support/case_names.hpp"
#include "support/environment.hpp"
#include "support/files_cannot_grow.hpp"
#include "support/stalled_save.hpp"

namespace mirovane::app::test {
namespace {

class Settings : public AppFixture {
 protected:
  // The value goes in as raw JSON, so a string must bring its own quotes: R"("de")" for
  // ui_language sends {"key":"ui_language","value":"de"}. The key is pasted in unescaped. A failed
  // ASSERT here leaves only this helper; the test itself runs on.
  void store(const std::string& key, const std::string& json_value) {
    ASSERT_TRUE(call("save_setting", R"({"key":")" + key + R"(","value":)" + json_value + "}").ok);
  }
  // A file that cannot be opened gives an empty string, so a search in it fails as an ordinary
  // expectation.
  std::string file() {
    std::ifstream in(home_.app_data() / "settings.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(Settings, FreshInstallationReadsDefaults) {
  EXPECT_EQ(call("get_setting", R"({"key":"ui_language"})").value, "null");
  EXPECT_EQ(call("get_language").value, "null");
  EXPECT_EQ(call("is_onboarding_complete").value, "false");
  EXPECT_EQ(call("get_appearance_settings").value,
            R"({"dock_visible":true,"show_after_login":true,"theme":"system","tray_visible":true})");
  EXPECT_EQ(call("get_shortcut").value, R"("Shift+A")");
  EXPECT_EQ(call("get_server_url").value, R"("api.mirovane.com")");
  EXPECT_EQ(call("get_mic_device").value, "null");
}

// Both stored and answer are JSON text, and the answer is compared character for character, key
// order included.
struct TypedCase {
  std::string key, stored, command, answer;
};
class TypedReaders : public Settings, public testing::WithParamInterface<TypedCase> {};

TEST_P(TypedReaders, TakeOnlyTheirType) {
  const auto& c = GetParam();
  store(c.key, c.stored);
  EXPECT_EQ(call(c.command).value, c.answer) << c.key << "=" << c.stored;
}

// The onboarding flag counts only as the JSON value true; the string "true" and the number 1 read
// as false. The appearance settings check no types and pass on what is stored, so "no" comes back
// as it is. A stored null is not a missing key: theme then reads null instead of "system".
INSTANTIATE_TEST_SUITE_P(
    Table, TypedReaders,
    testing::Values(TypedCase{"onboarding_completed", "true", "is_onboarding_complete", "true"},
                    TypedCase{"onboarding_completed", R"("true")", "is_onboarding_complete", "false"},
                    TypedCase{"onboarding_completed", "1", "is_onboarding_complete", "false"},
                    TypedCase{"transcription_language", R"("de")", "get_language", R"("de")"},
                    TypedCase{"transcription_language", "7", "get_language", "null"},
                    TypedCase{"tray_visible", R"("no")", "get_appearance_settings",
                              R"({"dock_visible":true,"show_after_login":true,"theme":"system","tray_visible":"no"})"},
                    TypedCase{"theme", "null", "get_appearance_settings",
                              R"({"dock_visible":true,"show_after_login":true,"theme":null,"tray_visible":true})"}),
    mirovane::test::numbered_by([](const TypedCase& c) { return c.key + "=" + c.stored; }));

TEST_F(Settings, WritesAreSavedAtOncePrettyPrinted) {
  EXPECT_TRUE(call("set_language", R"({"language":null})").ok);
  // get_language answers null for a missing key too, so only the file shows that the null was
  // written. The space after the colon is the sign of pretty printing.
  EXPECT_NE(file().find("\"transcription_language\": null"), std::string::npos);
  EXPECT_EQ(call("get_language").value, "null");
  store("ui_language", R"("de")");
  EXPECT_EQ(call("get_setting", R"({"key":"ui_language"})").value, R"("de")");
  EXPECT_NE(file().find("\"ui_language\": \"de\""), std::string::npos);
  EXPECT_TRUE(call("set_dock_visible", R"({"visible":false})").ok);
  EXPECT_TRUE(call("set_onboarding_complete").ok);
  EXPECT_EQ(call("is_onboarding_complete").value, "true");
  EXPECT_NE(file().find("\"dock_visible\": false"), std::string::npos);
}

TEST_F(Settings, ServerAddressIsKeptAsGiven) {
  for (auto url : {"127.0.0.1:8000", "", "https://x.org"}) {
    EXPECT_TRUE(call("set_server_url", json::dump(json::Json{{"url", url}})).ok);
    EXPECT_EQ(call("get_server_url").value, json::dump(json::Json(url)));
  }
  // Each round overwrites the one before, so the file holds the last address of the list.
  EXPECT_NE(file().find("\"server_url\": \"https://x.org\""), std::string::npos);
}

TEST_F(Settings, PoisonedLocksFollowEachAccessorsPolicy) {
  log::set_filter("warn");
  log::Capture cap;
  app_.state().server_url.poison();
  EXPECT_TRUE(call("set_server_url", R"({"url":"localhost:9"})").ok);
  EXPECT_EQ(call("get_server_url").value, R"("api.mirovane.com")");  // memory unchanged
  EXPECT_NE(file().find("localhost:9"), std::string::npos);            // but saved
  // One message for the write and the read together: the write leaves the poisoned copy alone and
  // still saves, and the read goes on with the old value.
  EXPECT_EQ(cap.count("Recovering from poisoned Mutex"), 1u);

  app_.state().shortcut.poison();
  EXPECT_EQ(call("get_shortcut").value, R"("Shift+A")");
  EXPECT_EQ(cap.count("Recovering from poisoned Mutex"), 2u);

  // A device is set before the poisoning so that the null read below differs from what memory
  // still holds, and the skipped update to "Other" can be seen.
  ASSERT_TRUE(call("set_mic_device", R"({"name":"USB Mic"})").ok);
  app_.state().mic_device.poison();
  EXPECT_EQ(call("get_mic_device").value, "null");
  EXPECT_TRUE(call("set_mic_device", R"({"name":"Other"})").ok);
  EXPECT_EQ(**app_.state().mic_device.lock(), "USB Mic");
  EXPECT_EQ(cap.count("Recovering from poisoned Mutex"), 2u);  // these two stay silent
  log::set_filter("");
}

// The command is the write that must fail, and the answer is what the reader gives afterwards:
// "en" for the value stored first, the default for the others.
struct UnsavedCase {
  std::string command, args, reader, reader_args, answer;
};
class UnsavedWrites : public Settings, public testing::WithParamInterface<UnsavedCase> {};

// A write the file cannot take answers an error that names the file and the cause, and
// what reads the setting afterwards finds what the file holds.
TEST_P(UnsavedWrites, AnswerTheSaveErrorAndLeaveTheOldValue) {
  const auto& c = GetParam();
  store("ui_language", R"("en")");
  const auto before = file();
  CallResult answer;
  {
    // The limit covers only the one call. It has to end before the checks below, so that a write
    // still pending could succeed and be noticed.
    mirovane::test::FilesCannotGrow full;
    answer = call(c.command, c.args);
  }
  EXPECT_FALSE(answer.ok);
  const auto path = (home_.app_data() / "settings.json").string();
  EXPECT_EQ(answer.value, json::dump(json::Json("Store save error: cannot write " + path + ": File too large")));
  EXPECT_EQ(call(c.reader, c.reader_args).value, c.answer);
  EXPECT_EQ(file(), before);
  // Nothing is left to be written at the quit either.
  platform::save_all_stores();
  // With the limit lifted, a change kept in memory after its failed save would reach the file
  // here.
  EXPECT_EQ(file(), before);
}

// The server address is read from a copy in memory, so its case also shows that the copy does not
// run ahead of a failed save.
INSTANTIATE_TEST_SUITE_P(
    Commands, UnsavedWrites,
    testing::Values(
        UnsavedCase{"save_setting", R"({"key":"ui_language","value":"de"})", "get_setting", R"({"key":"ui_language"})",
                    R"("en")"},
        UnsavedCase{"set_language", R"({"language":"de"})", "get_language", "{}", "null"},
        UnsavedCase{"set_server_url", R"({"url":"localhost:9"})", "get_server_url", "{}", R"("api.mirovane.com")"},
        UnsavedCase{"set_dock_visible", R"({"visible":false})", "get_appearance_settings", "{}",
                    R"({"dock_visible":true,"show_after_login":true,"theme":"system","tray_visible":true})"},
        UnsavedCase{"set_onboarding_complete", "{}", "is_onboarding_complete", "{}", "false"}),
    mirovane::test::named_by(&UnsavedCase::command));

// Another program's save of the settings stalls while it holds the data folder's lock: a
// choice made here meanwhile answers that it waits, still reads as chosen, and is stored
// over what the other program stored once it is done.
TEST_F(Settings, AChoiceHeldUpByAnotherProgramsSaveIsKeptAndStoredAfterIt) {
  store("ui_language", R"("en")");
  mirovane::test::StalledSave other(home_.app_data() / "settings.json", {}, {{"theme", "dark"}});
  // Not ok means delayed here, not dropped: unlike after a failed write, the new value is what the
  // next read finds.
  auto answer = call("set_language", R"({"language":"de"})");
  EXPECT_FALSE(answer.ok);
  EXPECT_NE(answer.value.find("Store save error: another program has been saving in"), std::string::npos) << answer.value;
  EXPECT_EQ(call("get_language").value, R"("de")");
  ASSERT_TRUE(other.resume());
  // One key from each source: theme from the other program, transcription_language from the
  // held-up choice, ui_language from before the stall.
  const json::Json both = {{"theme", "dark"}, {"transcription_language", "de"}, {"ui_language", "en"}};
  // The held-up choice is stored without a further command, so the file is polled. Text that does
  // not parse counts as an empty value, which is unequal, and the wait goes on.
  EXPECT_TRUE(mirovane::test::wait_until([&] { return json::parse(file()).value_or(json::Json()) == both; })) << file();
}

// Something that is no file in the settings' place: the set-up is not taken for due, and
// the page gets an error to show; saves fail with their cause.
TEST_F(Settings, ASettingsFileThatIsNoFileIsSaid) {
  // Creates a directory under the file's name, along with any missing parents.
  std::filesystem::create_directories(home_.app_data() / "settings.json");
  auto answer = call("is_onboarding_complete");
  EXPECT_FALSE(answer.ok);
  EXPECT_NE(answer.value.find((home_.app_data() / "settings.json").string() + " is not a file"), std::string::npos)
      << answer.value;
  EXPECT_FALSE(call("set_language", R"({"language":"de"})").ok);
}

TEST(StartupSettings, MistypedValuesGiveTheDefaults) {
  mirovane::test::PrivateHome home;
  std::filesystem::create_directories(home.app_data());
  // The stream is a temporary, closed at the end of this statement, so the text is in the file
  // before it is read. A number and an array stand where strings are expected.
  std::ofstream(home.app_data() / "settings.json") << R"({"shortcut": 5, "server_url": ["x"]})";
  auto s = read_startup_settings();
  EXPECT_EQ(s.shortcut, "Shift+A");
  EXPECT_EQ(s.server_url, "api.mirovane.com");
}

}  // namespace
}  // namespace mirovane::app::test
