#include "app/session.hpp"

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "dictation/result_typing.hpp"
#include "platform/json_record.hpp"
#include "platform/keyboard.hpp"

#include "app_fixture.hpp"
#include "auth/token_store.hpp"
#include "platform/log.hpp"
#include "support/alsa_test_config.hpp"
#include "support/case_names.hpp"
#include "support/desktop_bus.hpp"
#include "support/thread_starts.hpp"
#include "support/x11_rig.hpp"
#include "fake_backend/fake_backend.hpp"

namespace mirovane::app::test {
namespace {

using mirovane::test::AlsaTestConfig;

struct ClassCase {
  ErrorKind kind;
  std::string text, title, body, event;
};
class CaptureStartErrors : public testing::TestWithParam<ClassCase> {};
TEST_P(CaptureStartErrors, AreClassified) {
  auto r = classify_capture_start_error(Error{GetParam().text, GetParam().kind});
  EXPECT_EQ(r.title, GetParam().title) << GetParam().text;
  EXPECT_EQ(r.body, GetParam().body) << GetParam().text;
  EXPECT_EQ(r.event, GetParam().event) << GetParam().text;
}
INSTANTIATE_TEST_SUITE_P(
    Table, CaptureStartErrors,
    testing::Values(
        ClassCase{ErrorKind::AccessDenied, "Access Is Denied", "Microphone Access Denied",
                  "Microphone access was denied by your system.", "mic-access-denied"},
        ClassCase{ErrorKind::AccessDenied, "hr=0X80070005", "Microphone Access Denied",
                  "Microphone access was denied by your system.", "mic-access-denied"},
        ClassCase{ErrorKind::NoDevice, "No input device available. Grant microphone permission in your system settings.",
                  "Microphone Access Denied", "Grant microphone permission in your system settings.", "recording-error"},
        ClassCase{ErrorKind::NoDevice, "Device 'X' not found. Grant microphone permission in your system settings.",
                  "Microphone Access Denied", "Grant microphone permission in your system settings.", "recording-error"},
        ClassCase{ErrorKind::Failed, "Permission refused", "Recording Error", "Permission refused", "recording-error"},
        ClassCase{ErrorKind::Failed, "Unsupported sample format: U8", "Recording Error", "Unsupported sample format: U8",
                  "recording-error"}),
    mirovane::test::numbered_by(&ClassCase::text));

class Session : public AppFixture {
 protected:
  Session() {
    for (auto name : {"auth-required", "recording-started", "recording-stopped", "recording-error", "mic-access-denied"})
      app_.events().listen(name, [this, name = std::string(name)](const std::string& payload) {
        std::scoped_lock l(m_);
        events_.push_back(name + " " + payload);
      });
    app_.set_streaming_task([this](App&, const std::string& server, const auth::AccessToken& token,
                                   Receiver<dictation::AudioChunk> speech, const platform::CancelToken& cancel) -> Result<void> {
      {
        std::scoped_lock l(m_);
        servers_.push_back(server + " " + std::to_string(token.size()));
      }
      while (!cancel.cancelled()) {
        auto chunk = speech.recv_for(std::chrono::milliseconds(20));
        if (chunk) {
          std::scoped_lock l(m_);
          ++speech_chunks_;
        } else if (speech.senders_gone()) {
          break;
        }
      }
      std::scoped_lock l(m_);
      if (cancel.cancelled()) ++cancelled_;
      return stream_result_;
    });
  }
  // A stand-in task still running uses this fixture's members: end it before they go.
  ~Session() override {
    std::optional<platform::TaskHandle> task = *app_.state().ws_task.lock();
    if (!task) return;
    // abort_and_wait only waits for a step in progress: the task itself must have ended.
    task->abort();
    task->join_for(std::chrono::seconds(10));
  }
  void sign_in() {
    auto g = app_.state().auth_state.lock();
    *(*g)->access_token.lock() = auth::AccessToken("token-abc");
  }
  std::string status_text() {
    mirovane::test::drain_main_context();
    auto g = app_.state().status_item.lock();
    if (!*g) return "";
    return (*g)->label().value_or("");
  }
  std::vector<std::string> events() {
    std::scoped_lock l(m_);
    return events_;
  }
  static std::string speech_input() {
    static std::filesystem::path file = [] {
      static mirovane::test::TempDir dir;
      auto raw = mirovane::test::spoken_raw(dir.path(), "hello there, this is a dictation", 48000, true, 1.0);
      auto p = dir.path() / "speech.raw";
      mirovane::test::write_file(p, raw);
      return p;
    }();
    return file.string();
  }

  std::mutex m_;
  std::vector<std::string> events_, servers_;
  int speech_chunks_ = 0, cancelled_ = 0;
  Result<void> stream_result_{};
};

// With no window on the screen (none here), the sign-in form's words are notified too.
TEST_F(Session, APressWithoutSignInOnlyAsksForIt) {
  mirovane::test::FakeNotificationServer notifications;
  handle_hotkey_pressed(app_);
  EXPECT_EQ(events(), std::vector<std::string>{"auth-required null"});
  EXPECT_FALSE(app_.state().session_busy);
  ASSERT_TRUE(mirovane::test::run_until([&] { return !notifications.received().empty(); }));
  EXPECT_EQ(notifications.received()[0].title, "Log In");
  handle_hotkey_released(app_);  // a release still gives its feedback
  EXPECT_EQ(events().back(), "recording-stopped null");
  EXPECT_EQ(status_text(), "Connected");
}

TEST_F(Session, ADictationStreamsItsSpeechAndEndsAtTheRelease) {
  AlsaTestConfig alsa(AlsaTestConfig::file_device("Mic", speech_input(), "") + "pcm.!default \"Mic\"\n");
  sign_in();
  log::set_filter("info");
  log::Capture cap;
  handle_hotkey_pressed(app_);
  EXPECT_TRUE(app_.state().session_busy);
  EXPECT_EQ(events(), std::vector<std::string>{"recording-started null"});
  EXPECT_EQ(status_text(), "Recording...");

  handle_hotkey_pressed(app_);  // a repeat while held changes nothing
  EXPECT_EQ(cap.count("Hotkey pressed while previous session still cleaning up -- ignoring"), 1u);

  ASSERT_TRUE(mirovane::test::wait_until([&] {
    std::scoped_lock l(m_);
    return speech_chunks_ >= 3;
  }));
  handle_hotkey_released(app_);
  EXPECT_FALSE(app_.state().session_busy);
  EXPECT_EQ(events().back(), "recording-stopped null");
  EXPECT_TRUE(mirovane::test::wait_until([&] { return cap.count("VAD thread done: ") == 1; }));
  EXPECT_EQ(cap.count("VAD: speech chunk #6"), 0u);  // only the first five speech chunks are logged
  EXPECT_EQ(cap.count("VAD: speech chunk #1,"), 1u);
  ASSERT_TRUE((*app_.state().ws_task.lock())->join_for(std::chrono::seconds(5)));
  {
    std::scoped_lock l(m_);
    EXPECT_EQ(servers_, std::vector<std::string>{"api.mirovane.com 9"});
    EXPECT_EQ(cancelled_, 0);
  }
  // The next press cancels the ended task's handle and says so.
  handle_hotkey_pressed(app_);
  EXPECT_EQ(cap.count("Aborting prior WS task before starting a new session"), 1u);
  handle_hotkey_released(app_);
  log::set_filter("");
}

// The page restores the sign-in seconds after start; a press before that still dictates
// with the stored one, and the page's view of the sign-in stays as it was.
TEST_F(Session, TheFirstPressBeforeThePageRestoredTheSignInStartsADictation) {
  AlsaTestConfig alsa(AlsaTestConfig::file_device("Mic", speech_input(), "") + "pcm.!default \"Mic\"\n");
  std::filesystem::create_directories(home_.app_data());
  std::ofstream(home_.app_data() / "auth.json")
      << R"({"access_token": "stored-token-1", "refresh_token": "r", "email": "a@b.c"})";
  handle_hotkey_pressed(app_);
  EXPECT_EQ(events(), std::vector<std::string>{"recording-started null"});
  handle_hotkey_released(app_);
  ASSERT_TRUE((*app_.state().ws_task.lock())->join_for(std::chrono::seconds(5)));
  {
    std::scoped_lock l(m_);
    EXPECT_EQ(servers_, std::vector<std::string>{"api.mirovane.com 14"});
  }
  EXPECT_EQ(call("get_auth_state").value, R"({"authenticated":false,"email":null})");
  EXPECT_EQ(call("restore_auth").value, "true");
  EXPECT_EQ(call("get_auth_state").value, R"({"authenticated":true,"email":"a@b.c"})");
}

// Once the page has asked, memory alone decides: a sign-in it did not restore is not used.
TEST_F(Session, AfterThePageAskedOnlyTheRestoredSignInCounts) {
  mirovane::test::FakeNotificationServer notifications;  // what the press asks to show
  EXPECT_EQ(call("restore_auth").value, "false");
  std::filesystem::create_directories(home_.app_data());
  std::ofstream(home_.app_data() / "auth.json") << R"({"access_token": "stored-token-1"})";
  handle_hotkey_pressed(app_);
  EXPECT_EQ(events(), std::vector<std::string>{"auth-required null"});
  EXPECT_FALSE(app_.state().session_busy);
  EXPECT_TRUE(mirovane::test::run_until([&] { return !notifications.received().empty(); }));
}

TEST_F(Session, APressWithinTheFinalWaitCancelsThePreviousTask) {
  AlsaTestConfig alsa(AlsaTestConfig::file_device("Mic", speech_input(), "") + "pcm.!default \"Mic\"\n");
  sign_in();
  // This task keeps waiting after the release, like one waiting for final results.
  app_.set_streaming_task([this](App&, const std::string&, const auth::AccessToken&, Receiver<dictation::AudioChunk>,
                                 const platform::CancelToken& cancel) -> Result<void> {
    cancel.wait_for(std::chrono::seconds(30));
    std::scoped_lock l(m_);
    if (cancel.cancelled()) ++cancelled_;
    return {};
  });
  handle_hotkey_pressed(app_);
  handle_hotkey_released(app_);
  auto first = *app_.state().ws_task.lock();
  handle_hotkey_pressed(app_);
  ASSERT_TRUE(first->join_for(std::chrono::seconds(5)));
  EXPECT_EQ(cancelled_, 1);
  handle_hotkey_released(app_);
  (*app_.state().ws_task.lock())->abort();
}

TEST_F(Session, ACaptureThatCannotStartIsReportedAndNothingStarts) {
  AlsaTestConfig alsa("");  // no default device
  mirovane::test::FakeNotificationServer notifications;
  sign_in();
  handle_hotkey_pressed(app_);
  EXPECT_FALSE(app_.state().session_busy);
  EXPECT_EQ(events(), std::vector<std::string>{
                          R"(recording-error "No input device available. Grant microphone permission in your system settings.")"});
  ASSERT_TRUE(mirovane::test::wait_until([&] { return !notifications.received().empty(); }));
  EXPECT_EQ(notifications.received()[0].title, "Microphone Access Denied");
  EXPECT_EQ(notifications.received()[0].body, "Grant microphone permission in your system settings.");
  EXPECT_FALSE(*app_.state().ws_task.lock());
}

// The desktop's notification service answers only after 10 s: the press has answered
// long before, and the next press is not turned away.
TEST_F(Session, APressWhoseCaptureCannotStartDoesNotWaitForTheDesktop) {
  AlsaTestConfig alsa("");  // no default device
  mirovane::test::FakeNotificationServer slow(false, std::chrono::seconds(10));
  sign_in();
  log::set_filter("warn");
  log::Capture cap;
  const auto t0 = std::chrono::steady_clock::now();
  handle_hotkey_pressed(app_);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_FALSE(app_.state().session_busy);
  const std::string error = R"(recording-error "No input device available. Grant microphone permission in your system settings.")";
  EXPECT_EQ(events(), std::vector<std::string>{error});
  handle_hotkey_pressed(app_);
  EXPECT_EQ(cap.count("Hotkey pressed while previous session still cleaning up"), 0u);
  EXPECT_EQ(events(), (std::vector<std::string>{error, error}));
  std::cout << "[ measured ] press " << std::chrono::duration_cast<std::chrono::microseconds>(took).count() << " us\n";
  // Milliseconds when idle; the service's own answer takes seconds.
  EXPECT_LT(took, mirovane::test::load_scaled(std::chrono::seconds(1))) << "the press waited for the desktop";
  ASSERT_TRUE(mirovane::test::wait_until([&] { return slow.received().size() == 2; }));
  EXPECT_EQ(slow.received()[0].title, "Microphone Access Denied");
  EXPECT_EQ(slow.answered(), 0u);
  log::set_filter("");
}

// No thread can start when a failure is to be reported: the event still goes out, the
// notification is dropped with its warning, and the program goes on.
struct UnshownCase {
  const char* name;
  void (*fail)(App& app);
  std::string event, warning;
};
class NoThreadForTheNotification : public Session, public testing::WithParamInterface<UnshownCase> {};
TEST_P(NoThreadForTheNotification, TheFailureIsReportedAndLogged) {
  AlsaTestConfig alsa("");  // no default device
  mirovane::test::FakeNotificationServer notifications;
  sign_in();
  BusyPool busy(app_.runtime());
  log::set_filter("warn");
  log::Capture cap;
  {
    mirovane::test::RefusedThreadStarts refused;
    GetParam().fail(app_);
    EXPECT_EQ(refused.refused(), 1);
  }
  log::set_filter("");
  EXPECT_FALSE(app_.state().session_busy);
  EXPECT_EQ(events(), std::vector<std::string>{GetParam().event});
  EXPECT_EQ(cap.count(GetParam().warning), 1u);
  EXPECT_TRUE(notifications.received().empty());
}
INSTANTIATE_TEST_SUITE_P(
    Table, NoThreadForTheNotification,
    testing::Values(
        UnshownCase{"CaptureStart", [](App& app) { handle_hotkey_pressed(app); },
                    R"(recording-error "No input device available. Grant microphone permission in your system settings.")",
                    "Failed to show notification (Microphone Access Denied - Grant microphone permission in your system "
                    "settings.): failed to spawn thread"},
        UnshownCase{"MidSessionCaptureError",
                    [](App& app) {
                      auto [tx, rx] = channel<std::string>(4);
                      tx.try_send("device unplugged");
                      tx.reset();
                      capture_error_watcher(app, std::move(rx), std::chrono::seconds(5));
                    },
                    R"(recording-error "Audio capture error: device unplugged")",
                    "Failed to show notification (Recording Error - Audio capture failed: device unplugged): cannot show "
                    "the notification: failed to spawn thread"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Session, AFailedConnectionNamesTheServerAddressInItsNotification) {
  AlsaTestConfig alsa(AlsaTestConfig::file_device("Mic", speech_input(), "") + "pcm.!default \"Mic\"\n");
  mirovane::test::FakeNotificationServer notifications;
  sign_in();
  *app_.state().server_url.lock() = "localhost:8000";
  stream_result_ = fail(ErrorKind::Unreachable,
                        "Could not connect to server at ws://localhost:8000/ws/transcribe. Error: refused. Check the URL and try again.");
  handle_hotkey_pressed(app_);
  handle_hotkey_released(app_);
  ASSERT_TRUE(mirovane::test::wait_until([&] { return !notifications.received().empty(); }));
  EXPECT_EQ(notifications.received()[0].title, "Connection Failed");
  EXPECT_EQ(notifications.received()[0].body, "Could not connect to server at localhost:8000. Check the URL and try again.");
}

// Records what is typed and, like the X11 keyboard unbinding its spare keys, takes its
// time to close: until the test lets it go.
struct Closing {
  std::mutex m;
  std::condition_variable cv;
  bool let_go = false, closed = false;
  std::vector<std::string> typed;
};
class SlowClosingKeyboard final : public platform::KeyboardSimulator {
 public:
  explicit SlowClosingKeyboard(std::shared_ptr<Closing> c) : c_(std::move(c)) {}
  ~SlowClosingKeyboard() override {
    std::unique_lock l(c_->m);
    c_->cv.wait_for(l, std::chrono::seconds(5), [&] { return c_->let_go; });
    c_->closed = true;
  }
  platform::KeyOutcome type_text(std::string_view text) override {
    std::scoped_lock l(c_->m);
    c_->typed.emplace_back(text);
    return {dictation::count_scalars(text)};
  }
  platform::KeyOutcome press_backspace(std::size_t count) override { return {count}; }
  std::optional<std::uint64_t> focused_window() override { return std::nullopt; }

 private:
  std::shared_ptr<Closing> c_;
};

TEST_F(Session, TheReleaseWaitsNeitherForTheTrailingSpaceNorForTheKeyboardToClose) {
  auto closing = std::make_shared<Closing>();
  {
    auto slot = app_.state().injector.lock();
    slot->emplace(std::make_unique<SlowClosingKeyboard>(closing), [](std::chrono::milliseconds) {});
    ASSERT_TRUE((*slot)->inject_partial("Say A word 😀 東京 done"));
  }
  handle_hotkey_released(app_);
  EXPECT_EQ(events().back(), "recording-stopped null");
  // The space is typed on the typing thread, and the keyboard then closes elsewhere.
  ASSERT_TRUE(mirovane::test::wait_until([&] { return !app_.state().injector.lock()->has_value(); }));
  {
    std::scoped_lock l(closing->m);
    EXPECT_FALSE(closing->closed) << "the typing waited for the keyboard to close";
    EXPECT_EQ(closing->typed, (std::vector<std::string>{"Say A word 😀 東京 done", " "}));
    closing->let_go = true;
  }
  closing->cv.notify_all();
  EXPECT_TRUE(mirovane::test::wait_until([&] {
    std::scoped_lock l(closing->m);
    return closing->closed;
  })) << "the keyboard is closed elsewhere all the same";
}

// The page changes the shortcut (main thread, waiting for the shortcut listener) while
// the listener runs a press (which changes the tray's status line, a main-thread job):
// neither may wait for the other.
TEST_F(Session, AShortcutChangeDuringAHeldPressAnswersAtOnce) {
  AlsaTestConfig alsa(AlsaTestConfig::file_device("Mic", speech_input(), "") + "pcm.!default \"Mic\"\n");
  sign_in();
  mirovane::test::PhysicalKeyboard keys;
  keys.down("LFSH");
  keys.down("AC01");
  // No turn of the main loop here: the press's status change stays queued for it.
  ASSERT_TRUE(mirovane::test::wait_until([&] { return app_.state().session_busy.load(); }));
  auto t0 = std::chrono::steady_clock::now();
  auto changed = call("set_shortcut", R"({"shortcut":"Ctrl+Shift+B"})");
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(changed.ok) << changed.value;
  EXPECT_LT(took, mirovane::test::load_scaled(std::chrono::seconds(2))) << "the shortcut change waited for the press";
  EXPECT_EQ(*app_.state().shortcut.lock(), "Ctrl+Shift+B");
  keys.up("AC01");
  keys.up("LFSH");
  // The held chord is gone, which ends its press with a release.
  ASSERT_TRUE(mirovane::test::run_until([&] { return !app_.state().session_busy.load(); }));
  EXPECT_EQ(status_text(), "Connected");
  (*app_.state().ws_task.lock())->abort();
}

// A result is being typed, slowly, when the keys go up: the release ends the recording at
// once (its stop feedback, the busy flag cleared) and its space follows the result; a
// shortcut change the page makes meanwhile is answered at once too.
TEST_F(Session, TheReleaseAndAShortcutChangeDoNotWaitForTypingInProgress) {
  AlsaTestConfig alsa(AlsaTestConfig::file_device("Mic", speech_input(), "") + "pcm.!default \"Mic\"\n");
  sign_in();
  auto closing = std::make_shared<Closing>();
  struct HeldTyping final : platform::KeyboardSimulator {
    explicit HeldTyping(std::shared_ptr<Closing> c) : c(std::move(c)) {}
    platform::KeyOutcome type_text(std::string_view text) override {
      std::unique_lock l(c->m);
      c->typed.emplace_back(text);
      c->cv.notify_all();
      c->cv.wait_for(l, std::chrono::seconds(10), [&] { return c->let_go; });
      return {dictation::count_scalars(text)};
    }
    platform::KeyOutcome press_backspace(std::size_t count) override { return {count}; }
    std::optional<std::uint64_t> focused_window() override { return std::nullopt; }
    std::shared_ptr<Closing> c;
  };
  mirovane::test::PhysicalKeyboard keys;
  keys.down("LFSH");
  keys.down("AC01");
  // The press is through once its streaming task is there, and so is its passage's close.
  ASSERT_TRUE(mirovane::test::wait_until([&] { return app_.state().ws_task.lock()->has_value(); }));
  ASSERT_TRUE(mirovane::test::wait_until([&] { return app_.typing().idle(); }));
  app_.state().injector.lock()->emplace(std::make_unique<HeldTyping>(closing), [](std::chrono::milliseconds) {});
  // A result is being typed (the slot stays locked) when the keys go up.
  app_.typing().type_polish(R"({"polished_text":"late words","segment_id":"final","type":"polish_result"})");
  {
    std::unique_lock l(closing->m);
    ASSERT_TRUE(closing->cv.wait_for(l, std::chrono::seconds(10), [&] { return !closing->typed.empty(); }));
  }
  keys.up("AC01");
  keys.up("LFSH");
  // The release is through while the typing is still held.
  ASSERT_TRUE(mirovane::test::run_until([&] { return !app_.state().session_busy.load(); }));
  EXPECT_EQ(events().back(), "recording-stopped null");
  EXPECT_EQ(status_text(), "Connected");

  auto answer = std::make_shared<std::optional<CallResult>>();
  auto m = std::make_shared<std::mutex>();
  platform::CallOrigin origin{"main", true, "app://localhost/index.html"};
  const auto t0 = std::chrono::steady_clock::now();
  bridge_.on_call(origin, "set_shortcut", R"({"shortcut":"Ctrl+Shift+B"})",
                  platform::CallReply::to_function([answer, m](bool ok, std::string v) {
                    std::scoped_lock l(*m);
                    *answer = CallResult{ok, std::move(v)};
                  }));
  const auto took = std::chrono::steady_clock::now() - t0;
  bool typing_still_held;
  {
    std::scoped_lock l(closing->m);
    typing_still_held = !closing->let_go;
    closing->let_go = true;
  }
  closing->cv.notify_all();
  std::cout << "[ measured ] set_shortcut held the main thread "
            << std::chrono::duration_cast<std::chrono::microseconds>(took).count() << " us\n";
  EXPECT_TRUE(typing_still_held) << "set_shortcut returned only once the typing had ended";
  EXPECT_LT(took, std::chrono::seconds(1));

  ASSERT_TRUE(mirovane::test::wait_until([&] {
    std::scoped_lock l(*m);
    return answer->has_value();
  }));
  {
    std::scoped_lock l(*m);
    EXPECT_TRUE((*answer)->ok) << (*answer)->value;
    EXPECT_EQ((*answer)->value, "null");
  }
  EXPECT_EQ(*app_.state().shortcut.lock(), "Ctrl+Shift+B");
  ASSERT_TRUE(mirovane::test::wait_until([&] { return !app_.state().injector.lock()->has_value(); }));
  {
    std::scoped_lock l(closing->m);
    EXPECT_EQ(closing->typed, (std::vector<std::string>{"late words", " "}));
  }
  (*app_.state().ws_task.lock())->abort();
}

TEST_F(Session, AMidSessionCaptureErrorIsReportedOnce) {
  mirovane::test::FakeNotificationServer notifications;
  auto [tx, rx] = channel<std::string>(4);
  tx.try_send("device unplugged");
  tx.try_send("second fault");
  tx.reset();
  capture_error_watcher(app_, std::move(rx), std::chrono::seconds(5));
  EXPECT_EQ(events(), std::vector<std::string>{R"(recording-error "Audio capture error: device unplugged")"});
  ASSERT_TRUE(mirovane::test::wait_until([&] { return !notifications.received().empty(); }));
  EXPECT_EQ(notifications.received()[0].title, "Recording Error");
  EXPECT_EQ(notifications.received()[0].body, "Audio capture failed: device unplugged");

  // A dictation without a fault: the watcher ends quietly when its channel closes.
  auto [quiet_tx, quiet_rx] = channel<std::string>(4);
  quiet_tx.reset();
  capture_error_watcher(app_, std::move(quiet_rx), std::chrono::seconds(5));
  EXPECT_EQ(events().size(), 1u);
}

// What a keyboard typed, in one list with the events the release gives.
class RecordingKeyboard final : public platform::KeyboardSimulator {
 public:
  explicit RecordingKeyboard(std::function<void(std::string)> note) : note_(std::move(note)) {}
  platform::KeyOutcome type_text(std::string_view utf8) override {
    note_("typed \"" + std::string(utf8) + "\"");
    return {dictation::count_scalars(utf8), std::nullopt};
  }
  platform::KeyOutcome press_backspace(std::size_t count) override {
    note_("backspace " + std::to_string(count));
    return {count, std::nullopt};
  }
  std::optional<std::uint64_t> focused_window() override { return 1; }

 private:
  std::function<void(std::string)> note_;
};

TEST_F(Session, TheReleaseTypesTheTrailingSpaceAfterTheTextAskedForBeforeIt) {
  auto note = [this](std::string what) {
    std::scoped_lock l(m_);
    events_.push_back(std::move(what));
  };
  app_.state().injector.lock()->emplace(std::make_unique<RecordingKeyboard>(note));
  app_.typing().type_polish(R"({"polished_text":"Hello","segment_id":"final","type":"polish_result"})");
  handle_hotkey_released(app_);
  ASSERT_TRUE(mirovane::test::wait_until([&] { return !app_.state().injector.lock()->has_value(); }));
  auto seen = events();
  std::erase(seen, "recording-stopped null");  // given at once, whenever the keys go
  EXPECT_EQ(seen, (std::vector<std::string>{R"(typed "Hello")", R"(typed " ")"}));
  EXPECT_EQ(events().size(), 3u);
}

// The previous dictation's task has relayed a late result (it is being typed) when the
// next press comes, and a second one may be relayed or still unread. What was relayed is
// typed whole, then the passage's space; once the press has closed that passage nothing
// of the old task may follow: not into the closed passage, nor as a new passage the next
// dictation's first result would erase.
TEST_F(Session, APressEndsTheRelayOfThePreviousDictation) {
  // A silent microphone: no audio goes out, the connection only waits for results.
  AlsaTestConfig alsa(AlsaTestConfig::file_device("Mic", "", "") + "pcm.!default \"Mic\"\n");
  mirovane::test::FakeBackend backend;
  backend.on_ws("/ws/transcribe", {});
  sign_in();
  *app_.state().server_url.lock() = backend.address();
  app_.set_streaming_task(nullptr);  // the program's own streaming

  handle_hotkey_pressed(app_);
  auto first = *app_.state().ws_task.lock();
  bool connected = mirovane::test::wait_until([&] { return backend.ws_peer(0).has_value(); });
  handle_hotkey_released(app_);
  ASSERT_TRUE(connected);
  ASSERT_TRUE(mirovane::test::wait_until([&] { return app_.typing().idle(); }));  // the release's space

  // Results that arrive after the release type into a passage of their own. What the
  // keyboard saw is shared with it: the injector may outlive this test's body.
  struct Seen {
    std::mutex m;
    std::vector<std::string> typed;
    std::atomic<bool> typing_one{false};
  };
  auto seen = std::make_shared<Seen>();
  auto note = [seen, token = first->token()](std::string what) {
    if (what == R"(typed "one")") {
      seen->typing_one = true;
      token.wait_for(std::chrono::seconds(5));  // still typing when the press comes
    }
    std::scoped_lock l(seen->m);
    seen->typed.push_back(std::move(what));
  };
  app_.state().injector.lock()->emplace(std::make_unique<RecordingKeyboard>(note));
  auto peer = backend.ws_peer(0);
  if (peer) {
    peer->send_text(R"({"type":"transcription","text":"one"})");
    peer->send_text(R"({"type":"transcription","text":"two"})");
  }
  bool typing = mirovane::test::wait_until([&] { return seen->typing_one.load(); });

  handle_hotkey_pressed(app_);
  EXPECT_TRUE(first->join_for(std::chrono::seconds(10)));
  handle_hotkey_released(app_);
  (*app_.state().ws_task.lock())->abort();
  ASSERT_TRUE(peer && typing) << "the first result never reached the keyboard";
  ASSERT_TRUE(mirovane::test::wait_until([&] { return app_.typing().idle(); }));
  {
    std::scoped_lock l(seen->m);
    const std::vector<std::string> one = {R"(typed "one")", R"(typed " ")"};
    const std::vector<std::string> both = {R"(typed "one")", "backspace 3", R"(typed "two")", R"(typed " ")"};
    EXPECT_TRUE(seen->typed == one || seen->typed == both) << testing::PrintToString(seen->typed);
  }
  EXPECT_FALSE(app_.state().injector.lock()->has_value()) << "a result of the old task opened a new passage";
}

// The last result of a dictation comes after the release and needs spare keys (emoji,
// CJK), which the real keyboard unbinds only once they have settled, seconds later. The
// task's end closes that passage; a press 100 ms afterwards must not wait for the keys:
// it returns, and its own streaming connects, well within the settle time, and every
// speech chunk the new dictation relays reaches the back end.
// A late result of the previous dictation, typed through spare keys after its release,
// and the next press: right after the result was typed, or while a passage needing more
// characters than the spare keys hold is still being typed into a slow receiver. Either
// way the press waits neither for the spare keys to settle nor for the passage, and the
// passage is typed whole, closed by its space.
struct LateResult {
  std::string name;
  std::string text;
  bool press_while_typing;
};

std::string many_ideographs(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    char32_t c = U'\u4e00' + static_cast<char32_t>(i * 7);
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

class PressAfterALateResult : public Session, public testing::WithParamInterface<LateResult> {};

TEST_P(PressAfterALateResult, DoesNotWaitForTheSpareKeys) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kSpareKeySettle = std::chrono::milliseconds(2000);  // the X11 keyboard's
  const LateResult& late = GetParam();
  mirovane::test::ReceiverWindow receiver(std::chrono::milliseconds(5));
  mirovane::test::FakeBackend backend;
  std::atomic<int> dones{0};
  const std::string result = json::Json{{"type", "transcription"}, {"text", late.text}}.dump();
  backend.on_ws("/ws/transcribe", {.on_frame = [&dones, result](mirovane::test::WsPeer& peer, const mirovane::test::WsFrame& f) {
                  if (f.binary) return;
                  // The first dictation's final result: typed after its release.
                  if (dones++ == 0) peer.send_text(result);
                  peer.close(1000);
                }});
  sign_in();
  *app_.state().server_url.lock() = backend.address();
  app_.set_streaming_task(nullptr);  // the program's own streaming
  log::set_filter("info,mirovane_client_lib::injector=debug");  // debug: its waits
  log::Capture cap;

  {
    AlsaTestConfig silent(AlsaTestConfig::file_device("Mic", "", "") + "pcm.!default \"Mic\"\n");
    handle_hotkey_pressed(app_);
    ASSERT_TRUE(backend.wait_for_ws([](const auto& all) { return all.size() == 1; }));
    handle_hotkey_released(app_);
  }
  if (late.press_while_typing) {
    // Well into the passage, past the first rebinding of the spare keys.
    ASSERT_TRUE(mirovane::test::wait_until([&] { return cap.count("[inject] waiting") > 0; }, mirovane::test::kPatience));
  } else {
    // Typed with its closing space: the passage's keyboard is on its way out.
    ASSERT_TRUE(mirovane::test::wait_until([&] { return receiver.text() == late.text + " "; }, mirovane::test::kPatience))
        << receiver.text();
    ASSERT_TRUE(mirovane::test::wait_until([&] { return !app_.state().injector.lock()->has_value(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  static mirovane::test::TempDir dir;
  auto speech = dir.path() / "short.raw";
  mirovane::test::write_file(speech, mirovane::test::spoken_raw(dir.path(), "hello there", 48000, true, 1.0));
  AlsaTestConfig mic(AlsaTestConfig::file_device("Mic", speech, "") + "pcm.!default \"Mic\"\n");
  const auto t0 = Clock::now();
  handle_hotkey_pressed(app_);
  const auto press_took = Clock::now() - t0;
  bool connected = backend.wait_for_ws([](const auto& all) { return all.size() == 2; }, std::chrono::seconds(10));
  const auto connect_took = backend.ws_connection(1).handshake.at - t0;
  auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::cout << "[ measured ] press " << ms(press_took) << " ms, second connection after " << ms(connect_took)
            << " ms\n";
  EXPECT_LT(press_took, kSpareKeySettle / 4) << "the press waited for the previous passage or its keys";
  EXPECT_TRUE(connected);
  EXPECT_LT(connect_took, kSpareKeySettle / 4) << "the new streaming waited for the previous passage's keys";
  EXPECT_EQ(cap.count("The prior WS task did not stop relaying"), 0u);
  {
    auto seen = events();
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[seen.size() - 1], "recording-started null");
  }

  // Let the file's speech through (the capture floods it at once), then end.
  ASSERT_TRUE(mirovane::test::wait_until([&] { return cap.count("VAD: speech chunk #1,") == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  handle_hotkey_released(app_);
  ASSERT_TRUE(mirovane::test::wait_until([&] { return cap.count("VAD thread done: ") == 2; }));
  ASSERT_TRUE((*app_.state().ws_task.lock())->join_for(std::chrono::seconds(20)));
  log::set_filter("");
  std::size_t speech_chunks = 0;
  for (const auto& line : cap.lines())
    if (auto at = line.find("VAD thread done: "); at != std::string::npos)
      speech_chunks = std::stoul(line.substr(at + 17));
  std::size_t frames = 0;
  for (const auto& f : backend.ws_connection(1).frames) frames += f.binary;
  EXPECT_GT(speech_chunks, 0u);
  EXPECT_EQ(frames, speech_chunks) << "speech of the new dictation was lost";
  EXPECT_EQ(cap.count("VAD channel backpressure"), 0u);
  // The whole passage, then its closing space, then the new dictation's own (it sent no
  // result).
  ASSERT_TRUE(mirovane::test::wait_until([&] { return app_.typing().idle(); }, mirovane::test::kPatience));
  EXPECT_EQ(receiver.arrived(), late.text + " ");
}

INSTANTIATE_TEST_SUITE_P(Results, PressAfterALateResult,
                         testing::Values(LateResult{"typed", "Tokyo 東京 😀 ✓", false},
                                         LateResult{"being_typed", many_ideographs(160), true}),
                         [](const auto& info) { return info.param.name; });

// A thread of a press finds no start: the dictation ends as a failed start, with the busy
// flag cleared; the key's own release that follows ends nothing more (no second stop
// tone or event), and the next press dictates again.
struct UnstartedCase {
  const char* name;
  int allowed;  // thread starts allowed from the start feedback on
};
class UnstartedDictation : public Session, public testing::WithParamInterface<UnstartedCase> {};
TEST_P(UnstartedDictation, EndsAsAFailedStartOnce) {
  AlsaTestConfig alsa(AlsaTestConfig::file_device("Mic", speech_input(), "") + "pcm.!default \"Mic\"\n");
  sign_in();
  std::optional<BusyPool> busy(std::in_place, app_.runtime());
  std::optional<mirovane::test::RefusedThreadStarts> refused;
  app_.events().listen("recording-started", [&refused](const std::string&) {
    if (!refused) refused.emplace(GetParam().allowed);
  });
  handle_hotkey_pressed(app_);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->refused(), 2);  // the refused thread, then the stop tone (which has none)
  EXPECT_FALSE(app_.state().session_busy);
  handle_hotkey_released(app_);
  EXPECT_EQ(refused->refused(), 2) << "the release played the stop tone again";
  refused.reset();
  EXPECT_FALSE(app_.state().session_busy);
  EXPECT_EQ(events(), (std::vector<std::string>{"recording-started null", "recording-stopped null",
                                                R"(recording-error "failed to spawn thread")"}));
  EXPECT_EQ(status_text(), "Connected");
  EXPECT_FALSE(*app_.state().ws_task.lock());
  busy.reset();

  refused.emplace(1000);  // the next press may start all it needs
  handle_hotkey_pressed(app_);
  EXPECT_TRUE(app_.state().session_busy);
  ASSERT_TRUE(mirovane::test::wait_until([&] {
    std::scoped_lock l(m_);
    return servers_.size() == 1;
  }));
  handle_hotkey_released(app_);
  EXPECT_FALSE(app_.state().session_busy);
  EXPECT_EQ(events().back(), "recording-stopped null");
}
INSTANTIATE_TEST_SUITE_P(Table, UnstartedDictation,
                         testing::Values(UnstartedCase{"Relay", 0},  // the relay is the first to start
                                         UnstartedCase{"StreamingTask", 2}),  // after the relay and the error watcher
                         [](const auto& info) { return std::string(info.param.name); });

// The release finds no thread for its stop tone: the recording ends all the same, and the
// passage is closed with its space, its keyboard on a thread of the pool.
TEST_F(Session, AReleaseWithoutThreadsStillEndsThePassage) {
  auto closing = std::make_shared<Closing>();
  closing->let_go = true;
  {
    auto slot = app_.state().injector.lock();
    slot->emplace(std::make_unique<SlowClosingKeyboard>(closing), [](std::chrono::milliseconds) {});
    ASSERT_TRUE((*slot)->inject_partial("Hello"));
  }
  BusyPool busy(app_.runtime());
  mirovane::test::RefusedThreadStarts refused;
  handle_hotkey_released(app_);
  EXPECT_EQ(refused.refused(), 1);  // the stop tone's
  EXPECT_EQ(events().back(), "recording-stopped null");
  EXPECT_FALSE(app_.state().session_busy);
  ASSERT_TRUE(mirovane::test::wait_until([&] {
    std::scoped_lock l(closing->m);
    return closing->closed;
  }));
  std::scoped_lock l(closing->m);
  EXPECT_EQ(closing->typed, (std::vector<std::string>{"Hello", " "}));
}

TEST(VadRelay, EveryChunkIsJudgedAloneAndAFullChannelDropsSpeech) {
  log::set_filter("info");
  log::Capture cap;
  auto [in_tx, in_rx] = channel<dictation::AudioChunk>(32);
  auto [out_tx, out_rx] = channel<dictation::AudioChunk>(2);
  for (int i = 0; i < 8; ++i) in_tx.try_send(dictation::AudioChunk(1536, i % 2 ? 0.5f : 0.0f));
  in_tx.reset();
  vad_relay(std::move(in_rx), std::move(out_tx));
  log::set_filter("");
  EXPECT_EQ(cap.count("VAD thread done: 4/8 chunks were speech"), 1u);
  EXPECT_EQ(cap.count("VAD channel backpressure: dropping speech chunk"), 2u);
  EXPECT_EQ(cap.count("VAD: speech chunk #4, total received: 8"), 1u);
}

}  // namespace
}  // namespace mirovane::app::test
