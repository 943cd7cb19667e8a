// The settings and vocabulary pages in the real program's WebKitGTK window, on a private
// X server, D-Bus session and ALSA configuration, signed in against the loopback back end:
// the settings page renders, a shortcut recorded there is the one the native shortcut
// layer then answers to, and a vocabulary change reaches the back end.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "app/app.hpp"
#include "fake_backend/fake_backend.hpp"
#include "platform/json_record.hpp"
#include "platform/webview_shell.hpp"
#include "platform/x11/shortcuts.hpp"
#include "support/environment.hpp"
#include "support/page_script.hpp"
#include "support/program_rig.hpp"
#include "support/x11_rig.hpp"

namespace mirovane {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_text;
using test::run_until;

std::atomic<int> recordings_started{0};

// The signed-in program, whose microphone is silent: a press starts a recording, which is
// all these tests need.
class SettingsProgram : public test::SignedInProgram {
 public:
  static test::FakeBackend& backend() { return desk().backend(); }
  static fs::path app_data() { return desk().app_data(); }

 private:
  void prepare(test::ProgramDesk& desk) override {
    desk.backend().on_ws("/ws/transcribe", {.on_frame = [](test::WsPeer& peer, const test::WsFrame& frame) {
                                             if (!frame.binary) peer.close(1000);
                                           }});
    auto figures = test::DemoAccount::demo_figures();
    figures["email"] = kEmail;
    figures["backends"] = {{"available", {"cloudflare", "groq"}}, {"default", "groq"}, {"supports_polish", {"groq"}}};
    desk.backend().on("GET", "/api/me", test::Reply::json(200, figures));
  }
  void listen(app::App& app) override {
    app.events().listen("recording-started", [](const std::string&) { ++recordings_started; });
  }
};

// Runs an async function body in the page and answers its JSON result.
Result<std::string> page(const std::string& body, std::chrono::seconds timeout = 60s) {
  return test::run_in_page(SettingsProgram::app(), body, timeout);
}

// Polls a page expression until it is true.
bool page_until(const std::string& expression, std::chrono::seconds timeout = 60s) {
  return test::page_until(SettingsProgram::app(), expression, timeout);
}

std::string held_shortcut() { return *SettingsProgram::app().state().shortcut.lock(); }

// Opens a page of the main layout the way a user does.
void open_settings() {
  ASSERT_TRUE(page_until("document.querySelector('[data-action=\"account\"]')")) << "the main layout did not show";
  ASSERT_TRUE(page("document.querySelector('[data-action=\"account\"]').click();"
                   "await new Promise((r) => setTimeout(r, 50));"
                   "[...document.querySelectorAll('[data-part=\"account-menu\"] button')]"
                   "  .find((b) => b.textContent.trim() === 'Settings').click(); return null;"));
  ASSERT_TRUE(page_until("document.querySelector('main [data-page=\"settings\"]')"));
}

void open_sidebar_page(const std::string& label) {
  ASSERT_TRUE(page("[...document.querySelectorAll('nav button')].find((b) => b.textContent.trim() === '" + label +
                   "').click(); return null;"));
}

TEST(SettingsPage, RendersInTheRealWindow) {
  open_settings();
  ASSERT_TRUE(page_until("document.querySelector('[data-part=\"hotkey-field\"]')?.value === 'Shift+A'"));
  EXPECT_EQ(*page("return [...document.querySelectorAll('[data-slot=\"tabs-trigger\"]')].map((t) => t.textContent);"),
            R"(["Transcription","Preferences"])");
  EXPECT_EQ(*page("return document.querySelector('[data-part=\"mic-test\"]').textContent;"), "\"Test Microphone\"");
  // The account's back ends arrive: the choice lands where the streaming client reads it.
  ASSERT_TRUE(page_until("document.querySelector('[data-part=\"polish\"]')"));
  EXPECT_TRUE(test::wait_until([] {
    auto settings = json::parse(read_text(SettingsProgram::app_data() / "settings.json"));
    return settings && settings->value("stt_backend", "") == "groq";
  }));
  run_until([] { return false; }, 500ms);  // fonts and the first paint settle
  auto png = test::page_snapshot(SettingsProgram::app());
  ASSERT_TRUE(png) << png.error().message;
  EXPECT_EQ(png->substr(1, 3), "PNG");
  fs::create_directories(MIROVANE_BINARY_DIR "/test-results");
  std::ofstream(MIROVANE_BINARY_DIR "/test-results/settings-webkit.png", std::ios::binary) << *png;
}

TEST(SettingsPage, AShortcutRecordedThereIsTheOneTheNativeSideAnswers) {
  open_settings();
  ASSERT_TRUE(page_until("document.querySelector('[data-part=\"hotkey-field\"]')?.value === 'Shift+A'"));

  // Keys pressed on the keyboard while the field records would reach the recorder too, so
  // the combination is handed to the page directly and the keyboard is used only after.
  ASSERT_TRUE(page("document.querySelector('[data-part=\"hotkey-field\"]').focus(); return null;"));
  ASSERT_TRUE(page_until("document.querySelector('[data-part=\"hotkey-field\"]').value === 'Press key combination...'"));

  // The recorder takes Ctrl+Alt+K as the page sees it and hands it over.
  ASSERT_TRUE(page("const f = document.querySelector('[data-part=\"hotkey-field\"]');"
                   "f.dispatchEvent(new KeyboardEvent('keydown', {key: 'k', code: 'KeyK', ctrlKey: true, altKey: true,"
                   "  bubbles: true, cancelable: true}));"
                   "return null;"));
  ASSERT_TRUE(run_until([] { return held_shortcut() == "Ctrl+Alt+K"; }, test::kPatience)) << held_shortcut();
  EXPECT_TRUE(test::wait_until(
      [] { return read_text(SettingsProgram::app_data() / "settings.json").find("\"Ctrl+Alt+K\"") != std::string::npos; }));
  EXPECT_EQ(*page("return document.querySelector('[data-part=\"hotkey-field\"]').value;"), "\"Ctrl+Alt+K\"");
  // enable_shortcut follows set_shortcut: the new chord is grabbed, the old one let go.
  const platform::KeyChord ctrl_alt_k{platform::chord_modifier::kControl | platform::chord_modifier::kAlt, "KeyK"};
  ASSERT_TRUE(run_until(
      [&] {
        auto* shortcuts = SettingsProgram::app().shortcuts();
        return shortcuts && shortcuts->registered() == std::vector<platform::KeyChord>{ctrl_alt_k};
      },
      test::kPatience));

  // The old shortcut stays silent; the new one starts a dictation.
  test::PhysicalKeyboard keyboard;
  keyboard.down("LFSH");
  keyboard.tap("AC01");
  keyboard.up("LFSH");
  run_until([] { return false; }, 700ms);
  EXPECT_EQ(recordings_started.load(), 0);

  keyboard.down("LCTL");
  keyboard.down("LALT");
  keyboard.down("AC08");
  EXPECT_TRUE(run_until([] { return recordings_started.load() == 1; }, test::kPatience));
  keyboard.up("AC08");
  keyboard.up("LALT");
  keyboard.up("LCTL");
  run_until([] { return false; }, 500ms);
}

TEST(VocabularyPage, AChangeReachesTheBackEnd) {
  auto& backend = SettingsProgram::backend();
  backend.on("GET", "/api/vocabulary", test::Reply::json(200, {{"terms", {"Kubernetes"}}}));
  backend.on("PUT", "/api/vocabulary", [](const test::RecordedRequest& r) {
    auto body = json::parse(r.body);
    return test::Reply::json(200, {{"terms", body ? (*body)["terms"] : json::Json::array()}});
  });
  ASSERT_TRUE(page_until("document.querySelector('nav')"));
  open_sidebar_page("Vocabulary");
  ASSERT_TRUE(page_until("document.querySelector('[data-part=\"term\"]')?.textContent.includes('Kubernetes')"))
      << "the list did not load from the back end";

  ASSERT_TRUE(page("const f = document.querySelector('[data-part=\"new-term\"]');"
                   "f.value = '  GDPR  '; f.dispatchEvent(new InputEvent('input', {bubbles: true}));"
                   "f.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true})); return null;"));
  ASSERT_TRUE(run_until([&] { return backend.count("/api/vocabulary") >= 2; }, test::kPatience));
  auto put = backend.requests_to("/api/vocabulary").back();
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(json::parse(put.body).value_or(json::Json()), (json::Json{{"terms", {"Kubernetes", "GDPR"}}}));
  EXPECT_TRUE(put.header("Authorization").value_or("").starts_with("Bearer "));
  EXPECT_TRUE(page_until("document.querySelectorAll('[data-part=\"term\"]').length === 2"));
}

}  // namespace
}  // namespace mirovane

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::AddGlobalTestEnvironment(new mirovane::SettingsProgram);
  return RUN_ALL_TESTS();
}
