// The application over its whole life: what it leaves behind when it ends (an exit and a
// restart run no destructor) and the order it comes apart in while tasks still run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "account/updater.hpp"
#include "app/account_commands.hpp"
#include "app/command_table.hpp"
#include "app_fixture.hpp"
#include "auth/token_refresh.hpp"
#include "auth/token_store.hpp"
#include "dictation/text_injector.hpp"
#include "fake_backend/fake_backend.hpp"
#include "platform/keyboard.hpp"
#include "support/alsa_test_config.hpp"
#include "support/minisign_signer.hpp"

namespace mirovane::app::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The program in a process of its own (end_probe), given `args`, ended while a task is
// under way; its exit status. A failure's output says how far it came.
std::optional<int> end_during(std::vector<std::string> args) {
  // On a display of its own: the test's program holds the shortcut on the shared one.
  mirovane::test::Xvfb display;
  args.insert(args.begin(), MIROVANE_END_PROBE);
  auto program = mirovane::test::ChildProcess::spawn(args, {{"MIROVANE_LOG", "info"}});
  return program.wait_for(2 * mirovane::test::kPatience);
}

// An update offered by the loopback back end, installed over a stand-in for the running
// AppImage: a script that exits at once, so a restart into it ends the process cleanly.
class UpdateDownload : public AppFixture {
 protected:
  UpdateDownload() {
    image_ = dir_.path() / "Mirovane.AppImage";
    std::ofstream(image_) << "#!/bin/sh\nexit 0\n";
    ::chmod(image_.c_str(), 0755);
    env_.set("APPIMAGE", image_.string());
    // The program's own settings, asking the loopback back end and trusting this key.
    settings_ = updater_settings(app_.context());
    settings_.endpoints = {backend_.url("/api/updates/{{target}}/{{arch}}/{{current_version}}")};
    settings_.pubkey = signer_.public_key_text();
    settings_.bundle_kind = "appimage";
    settings_.allow_loopback_http = true;
    // Many chunks: the download is under way at its first progress event.
    std::string package = "#!/bin/sh\nexit 0\n#" + std::string(4 * 1024 * 1024, 'p') + "\n";
    mirovane::test::offer_update(backend_, {.current_version = settings_.current_version,
                                            .version = "99.0.0",
                                            .package = package,
                                            .signature = signer_.sign(package)});
  }

  // The program ends as `how` says at the first progress of its download.
  std::optional<int> end_during_download(const std::string& how) {
    return end_during({"download", how, settings_.endpoints.front(), settings_.pubkey});
  }

  mirovane::test::FakeBackend backend_;
  mirovane::test::TempDir dir_;
  mirovane::test::ScopedEnv env_;
  fs::path image_;
  mirovane::test::MinisignSigner signer_ = mirovane::test::MinisignSigner::generate();
  account::UpdaterSettings settings_;
};

TEST_F(UpdateDownload, AnExitDuringTheDownloadLeavesNoPartialFile) {
  EXPECT_EQ(end_during_download("exit"), 0) << "3: the download ended first";
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"Mirovane.AppImage"});
}

TEST_F(UpdateDownload, ARestartDuringTheDownloadLeavesNoPartialFile) {
  EXPECT_EQ(end_during_download("restart"), 0) << "3: the download ended first";
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"Mirovane.AppImage"});
}

// What a run that ended abruptly left beside the AppImage goes before the next download;
// files that only look alike stay.
TEST_F(UpdateDownload, TheNextDownloadRemovesTheLeftoversOfAnEarlierRun) {
  for (auto name : {".Mirovane.AppImage.new-Ab3xZ9", ".Mirovane.AppImage.new-000000", ".Mirovane.AppImage.new-keep",
                    ".Other.AppImage.new-Ab3xZ9"})
    std::ofstream(dir_.path() / name) << "partial";
  auto installed = account::install_update(settings_, app_.events());
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(names_in(dir_.path()),
            (std::vector<std::string>{".Mirovane.AppImage.new-keep", ".Other.AppImage.new-Ab3xZ9", "Mirovane.AppImage"}));
}

// The start-up renewal under way when the program ends. The back end spends the refresh
// token it was sent as the request arrives, so only the pair it answers signs in at the
// next start: the end waits until that pair is stored.
class RenewalAtTheEnd : public AppFixture {
 protected:
  RenewalAtTheEnd() {
    // A restart goes into a stand-in for the AppImage that exits at once.
    image_ = dir_.path() / "Mirovane.AppImage";
    std::ofstream(image_) << "#!/bin/sh\nexit 0\n";
    ::chmod(image_.c_str(), 0755);
    env_.set("APPIMAGE", image_.string());
    EXPECT_EQ(::pipe2(arrived_, O_CLOEXEC), 0);
    backend_.on("POST", "/auth/refresh", [this](const mirovane::test::RecordedRequest&) {
      (void)!::write(arrived_[1], "r", 1);
      auto pair = mirovane::test::Reply::json(200, {{"access_token", "new-access"}, {"refresh_token", "new-refresh"}});
      pair.delay = 300ms;
      return pair;
    });
    *app_.state().server_url.lock() = backend_.address();
    // The access token expires within the day: the start-up renewal renews it.
    auto expiring = mirovane::test::make_jwt({{"exp", auth::system_now().time_since_epoch().count() + 3600}});
    auto outer = app_.state().auth_state.lock();
    EXPECT_TRUE(auth::store_tokens(**outer, app_.events(), auth::AccessToken(expiring), auth::RefreshToken("old-refresh"),
                                   "e@x"));
  }
  ~RenewalAtTheEnd() override {
    ::close(arrived_[0]);
    ::close(arrived_[1]);
  }

  // The program ends as `how` says once the back end has the request of the start-up
  // renewal it began when it restored the stored sign-in.
  std::optional<int> end_during_renewal(const std::string& how) {
    // The program's own descriptor: the pipe's ends close at exec.
    const int inherited = ::fcntl(arrived_[0], F_DUPFD, 3);
    auto status = end_during({"renewal", how, backend_.address(), std::to_string(inherited)});
    ::close(inherited);
    return status;
  }
  json::Json stored() const {
    std::ifstream in(home_.app_data() / "auth.json");
    return json::parse(std::string(std::istreambuf_iterator<char>(in), {})).value();
  }

  mirovane::test::FakeBackend backend_;
  mirovane::test::TempDir dir_;
  mirovane::test::ScopedEnv env_;
  fs::path image_;
  int arrived_[2] = {-1, -1};
};

struct EndCase {
  const char* name;
  const char* how;  // as the program started for the case reads it
};

class EndDuringRenewal : public RenewalAtTheEnd, public testing::WithParamInterface<EndCase> {};

TEST_P(EndDuringRenewal, KeepsTheRenewedPair) {
  EXPECT_EQ(end_during_renewal(GetParam().how), 0) << "3: no request came, or the end returned";
  EXPECT_EQ(backend_.count("/auth/refresh"), 1u);
  auto file = stored();
  EXPECT_EQ(file.value("access_token", ""), "new-access");
  EXPECT_EQ(file.value("refresh_token", ""), "new-refresh");
}

INSTANTIATE_TEST_SUITE_P(Table, EndDuringRenewal,
                         testing::Values(EndCase{"Exit", "exit"}, EndCase{"TrayQuit", "tray-quit"},
                                         EndCase{"Restart", "restart"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A restart that could not start the program leaves it running: renewals go on.
TEST_F(RenewalAtTheEnd, AFailedRestartLetsRenewalsGoOn) {
  env_.set("APPIMAGE", (dir_.path() / "missing.AppImage").string());
  const CommandTable table = build_command_table();
  auto answer = table.find("restart_app")->body(app_, json::Json::object());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "Restart failed");
  auto renewal = std::async(std::launch::async, [this] { auth::startup_token_rotation(app_.auth()); });
  ASSERT_EQ(renewal.wait_for(mirovane::test::kPatience), std::future_status::ready)
      << "the renewal waits for an end that never comes";
  EXPECT_EQ(stored().value("refresh_token", ""), "new-refresh");
}

// Tasks still running when the application is destroyed (the in-process rigs do that)
// use its state, sign-in and events to their end: the runtime must stop first.
TEST(AppTeardown, TasksInFlightEndBeforeWhatTheyUseGoes) {
  mirovane::test::ensure_desktop();
  mirovane::test::PrivateHome home;
  auto app = std::make_unique<App>(context::build_context());
  std::atomic<int> started{0}, ended{0};
  for (int i = 0; i < 4; ++i)
    app->runtime().spawn_blocking([&a = *app, &started, &ended] {
      ++started;
      std::this_thread::sleep_for(300ms);
      *a.state().server_url.lock() = "late.example";
      (void)auth::get_auth_state(a.auth());
      a.events().emit("late-event", json::Json(nullptr));
      ++ended;
    });
  ASSERT_TRUE(mirovane::test::wait_until([&] { return started == 4; }));
  app.reset();
  EXPECT_EQ(ended, 4);
}

// A passage still typing while the application goes (its last result came after the
// release) asks the shortcut layer at every step which chords to avoid: the layer stays
// until the runtime has joined the typing.
TEST(AppTeardown, APassageStillTypingFindsTheShortcutLayerThere) {
  mirovane::test::ensure_desktop();
  mirovane::test::PrivateHome home;
  auto app = std::make_unique<App>(context::build_context());
  ASSERT_TRUE(app->shortcuts());
  auto injector = dictation::TextInjector::create([&a = *app] { return open_keyboard(a); });
  ASSERT_TRUE(injector) << injector.error().message;
  app->state().injector.lock()->emplace(std::move(*injector));
  std::atomic<int> typed{0};
  app->runtime().spawn_blocking([&a = *app, &typed] {
    for (const auto end = std::chrono::steady_clock::now() + 1500ms; std::chrono::steady_clock::now() < end;) {
      if (auto slot = a.state().injector.lock(); *slot && (*slot)->inject_partial("late")) ++typed;
      std::this_thread::sleep_for(20ms);
    }
  });
  ASSERT_TRUE(mirovane::test::wait_until([&] { return typed > 0; }));
  const int before = typed;
  app.reset();
  EXPECT_GT(typed, before) << "the typing ended before the application did";
}

// The shortcut is held when the application is destroyed: no release will end the
// dictation's streaming, so the application does. Failing that, a watchdog ends it after
// 10 s, so the run still comes to its end.
TEST(AppTeardown, ADictationWhoseShortcutIsHeldEndsWithTheApplication) {
  mirovane::test::ensure_desktop();
  mirovane::test::PrivateHome home;
  mirovane::test::AlsaTestConfig alsa(mirovane::test::AlsaTestConfig::file_device("Mic", "", "") +
                                      "pcm.!default \"Mic\"\n");
  auto app = std::make_unique<App>(context::build_context());
  *(*app->state().auth_state.lock())->access_token.lock() = auth::AccessToken("token-abc");
  // Like the program's streaming: on until its speech ends or it is aborted.
  app->set_streaming_task([](App&, const std::string&, const auth::AccessToken&, Receiver<dictation::AudioChunk> speech,
                             const platform::CancelToken& cancel) -> Result<void> {
    while (!cancel.cancelled())
      if (!speech.recv_for(20ms) && speech.senders_gone()) break;
    return {};
  });
  handle_hotkey_pressed(*app);
  std::optional<platform::TaskHandle> task = *app->state().ws_task.lock();
  ASSERT_TRUE(task);
  std::atomic<bool> unstuck{false};
  std::jthread watchdog([&](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock l(m);
    cv.wait_for(l, stop, 10s, [] { return false; });
    if (stop.stop_requested()) return;
    unstuck = true;
    task->abort();
  });
  app.reset();
  watchdog.request_stop();
  watchdog.join();
  EXPECT_FALSE(unstuck) << "the application waited for a streaming task nobody ended";
  EXPECT_TRUE(task->is_finished());
}

}  // namespace
}  // namespace mirovane::app::test
