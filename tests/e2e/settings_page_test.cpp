// The settings and vocabulary pages in the real program's WebKitGTK window, on a private
// X server, D-Bus session and ALSA configuration, signed in against the loopback back end:
// the settings page renders, a shortcut recorded there is the one the native shortcut
// layer then answers to, and a vocabulary change reaches the back end.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "app/app.hpp"
#include "app/run.hpp"
#include "fake_backend/fake_backend.hpp"
#include "platform/json_record.hpp"
#include "platform/main_thread.hpp"
#include "platform/webview_shell.hpp"
#include "support/alsa_test_config.hpp"
#include "support/environment.hpp"
#include "support/page_script.hpp"
#include "support/x11_rig.hpp"

namespace mirovane {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::run_until;

std::atomic<int> recordings_started{0};

// One program per process: GTK, the shortcut grab and the window are made once.
class SignedInProgram : public testing::Environment {
 public:
  void SetUp() override {
    home_ = std::make_unique<test::PrivateHome>();
    xvfb_ = std::make_unique<test::Xvfb>();
    bus_ = std::make_unique<test::DbusSession>();
    // A silent microphone: a press starts a recording, which is all these tests need.
    alsa_ = std::make_unique<test::AlsaTestConfig>(test::AlsaTestConfig::file_device("Mic", "", "") +
                                                   "pcm.!default \"Mic\"\n");
    backend_ = std::make_unique<test::FakeBackend>();
    backend_->on_ws("/ws/transcribe", {.on_frame = [](test::WsPeer& peer, const test::WsFrame& frame) {
                                         if (!frame.binary) peer.close(1000);
                                       }});

    auto figures = test::DemoAccount::demo_figures();
    figures["email"] = "ada@mirovane.test";
    figures["backends"] = {{"available", {"cloudflare", "groq"}}, {"default", "groq"}, {"supports_polish", {"groq"}}};
    backend_->on("GET", "/api/me", test::Reply::json(200, figures));

    fs::create_directories(home_->app_data());
    std::ofstream(home_->app_data() / "settings.json")
        << json::dump(json::Json{{"server_url", backend_->address()}, {"onboarding_completed", true}});
    std::ofstream(home_->app_data() / "auth.json") << json::dump(
        json::Json{{"access_token", test::make_jwt({{"exp", 4102444800}})}, {"refresh_token", "r1"}, {"email", "ada@mirovane.test"}});
    fs::permissions(home_->app_data() / "auth.json", fs::perms::owner_read | fs::perms::owner_write);

    platform::mark_main_thread();
    ASSERT_TRUE(platform::init_gtk());
    program_ = std::make_unique<app::Program>(context::build_context());
    program_->app().events().listen("recording-started", [](const std::string&) { ++recordings_started; });
    program_->start();
  }
  void TearDown() override {
    program_.reset();
    backend_.reset();
    alsa_.reset();
    bus_.reset();
    xvfb_.reset();
    home_.reset();
  }
  static app::App& app() { return program_->app(); }
  static test::FakeBackend& backend() { return *backend_; }
  static fs::path app_data() { return home_->app_data(); }

 private:
  static inline std::unique_ptr<test::PrivateHome> home_;
  std::unique_ptr<test::Xvfb> xvfb_;
  std::unique_ptr<test::DbusSession> bus_;
  std::unique_ptr<test::AlsaTestConfig> alsa_;
  static inline std::unique_ptr<test::FakeBackend> backend_;
  static inline std::unique_ptr<app::Program> program_;
};

// Runs an async function body in the page and answers its JSON result.
Result<std::string> page(const std::string& body, std::chrono::seconds timeout = 10s) {
  return test::run_in_page(SignedInProgram::app(), body, timeout);
}

// Polls a page expression until it is true.
bool page_until(const std::string& expression, std::chrono::seconds timeout = 20s) {
  return test::page_until(SignedInProgram::app(), expression, timeout);
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string held_shortcut() { return *SignedInProgram::app().state().shortcut.lock(); }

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
    auto settings = json::parse(read_text(SignedInProgram::app_data() / "settings.json"));
    return settings && settings->value("stt_backend", "") == "groq";
  }));
  run_until([] { return false; }, 500ms);  // fonts and the first paint settle
  std::optional<Result<std::string>> png;
  SignedInProgram::app().shell().snapshot_png([&](Result<std::string> r) { png = std::move(r); });
  ASSERT_TRUE(run_until([&] { return png.has_value(); }, 10s));
  ASSERT_TRUE(*png) << png->error().message;
  EXPECT_EQ((*png)->substr(1, 3), "PNG");
  fs::create_directories(MIROVANE_BINARY_DIR "/test-results");
  std::ofstream(MIROVANE_BINARY_DIR "/test-results/settings-webkit.png", std::ios::binary) << **png;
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
  ASSERT_TRUE(run_until([] { return held_shortcut() == "Ctrl+Alt+K"; }, 10s)) << held_shortcut();
  EXPECT_TRUE(test::wait_until(
      [] { return read_text(SignedInProgram::app_data() / "settings.json").find("\"Ctrl+Alt+K\"") != std::string::npos; }));
  EXPECT_EQ(*page("return document.querySelector('[data-part=\"hotkey-field\"]').value;"), "\"Ctrl+Alt+K\"");
  run_until([] { return false; }, 500ms);  // enable_shortcut follows set_shortcut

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
  EXPECT_TRUE(run_until([] { return recordings_started.load() == 1; }, 10s));
  keyboard.up("AC08");
  keyboard.up("LALT");
  keyboard.up("LCTL");
  run_until([] { return false; }, 500ms);
}

TEST(VocabularyPage, AChangeReachesTheBackEnd) {
  auto& backend = SignedInProgram::backend();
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
  ASSERT_TRUE(run_until([&] { return backend.count("/api/vocabulary") >= 2; }, 10s));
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
  testing::AddGlobalTestEnvironment(new mirovane::SignedInProgram);
  return RUN_ALL_TESTS();
}
