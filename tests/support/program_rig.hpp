// The program against the loopback back end on a desktop of its own: a private home, X
// server and session bus, a silent microphone, a scratch directory, and the stored
// sign-in of a user who signed in on an earlier run, or none. The program runs as its own
// binary (`ProgramBinary`) or in the test's process (`SignedInProgram`, for tests that
// read its state). Header-only: only the end-to-end executables link the program.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/run.hpp"
#include "context/app_context.hpp"
#include "fake_backend/fake_backend.hpp"
#include "platform/json_record.hpp"
#include "platform/main_thread.hpp"
#include "platform/webview_shell.hpp"
#include "support/alsa_test_config.hpp"
#include "support/desktop_bus.hpp"
#include "support/environment.hpp"

namespace mirovane::test {

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The context of a program made in the test's process whose page and update checks reach
// `backend`, a loopback one of the test's: settings.json in `data` names it.
inline context::AppContext context_reaching(const FakeBackend& backend, const std::filesystem::path& data) {
  std::filesystem::create_directories(data);
  std::ofstream(data / "settings.json") << json::dump(json::Json{{"server_url", backend.address()}});
  auto ctx = context::build_context();
  ctx.updater.endpoints = {backend.address() + "/api/updates/{{target}}/{{arch}}/{{current_version}}"};
  return ctx;
}

// A microphone that hears nothing: a press still starts a recording.
inline std::string silent_microphone() { return AlsaTestConfig::file_device("Mic", "", "") + "pcm.!default \"Mic\"\n"; }

class ProgramDesk {
 public:
  // The back end listens on `backend_port` (0: any free one).
  explicit ProgramDesk(std::uint16_t backend_port = 0) : backend_(backend_port) {}

  PrivateHome& home() { return home_; }
  FakeBackend& backend() { return backend_; }
  const std::filesystem::path& work() const { return work_.path(); }
  std::filesystem::path app_data() const { return home_.app_data(); }

  // settings.json: the back end's address and `more`.
  void store_settings(json::Json more = json::Json::object()) {
    more["server_url"] = backend_.address();
    write_settings(more);
  }
  // settings.json holding `settings` alone.
  void write_settings(const json::Json& settings) {
    std::filesystem::create_directories(app_data());
    std::ofstream(app_data() / "settings.json") << json::dump(settings);
  }
  // auth.json as a sign-in leaves it, readable by its owner only, with an access token far
  // from expiry, which this answers.
  std::string store_sign_in(const std::string& email) {
    std::string token = make_jwt({{"exp", 4102444800}});
    write_sign_in(json::Json{{"access_token", token}, {"refresh_token", "r1"}, {"email", email}});
    return token;
  }
  // The X server goes away; the program's window and shortcuts go with it.
  void end_display() { xvfb_.stop(); }
  // The demo account on the back end, which spends each refresh token as it answers, and
  // auth.json holding a pair it issued, two days from expiry: no start renews it.
  void store_demo_sign_in() {
    auto demo = install_demo_account(backend_, {.access_lifetime_seconds = 2 * 86400});
    auto pair = demo.issue_tokens();
    write_sign_in(json::Json{
        {"access_token", pair["access_token"]}, {"refresh_token", pair["refresh_token"]}, {"email", DemoAccount{}.email}});
  }
  // The microphone is the ALSA configuration `config` from now on.
  void use_microphone(const std::string& config) { alsa_.emplace(config); }

 private:
  void write_sign_in(const json::Json& content) {
    std::filesystem::create_directories(app_data());
    std::ofstream(app_data() / "auth.json") << json::dump(content);
    std::filesystem::permissions(app_data() / "auth.json",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }

  PrivateHome home_;
  Xvfb xvfb_;
  DbusSession bus_;
  TempDir work_;
  std::optional<AlsaTestConfig> alsa_{std::in_place, silent_microphone()};
  FakeBackend backend_;
};

struct ProgramLaunch {
  std::string log_filter = "info";
  bool page_console = false;  // the page's console on standard output, which joins the log
  std::map<std::string, std::string> env;  // set over the current environment
  std::string binary = MIROVANE_BINARY_DIR "/mirovane";
};
// Starts the program's own binary in the current environment (home, display, bus), its
// log written to `log`.
inline ChildProcess start_program_binary(const std::filesystem::path& log, const ProgramLaunch& how) {
  std::map<std::string, std::string> env = how.env;
  env["MIROVANE_LOG"] = how.log_filter;
  env["NO_AT_BRIDGE"] = "1";
  if (how.page_console) env["MIROVANE_WEBVIEW_CONSOLE"] = "1";
  return ChildProcess::spawn({how.binary}, env, how.page_console ? log.string() : "", log.string());
}
// The page has handed the stored sign-in to the native side, which logs it.
inline bool sign_in_restored(const std::filesystem::path& log, std::chrono::milliseconds timeout) {
  return wait_until([&] { return read_text(log).find("Restored the stored sign-in") != std::string::npos; }, timeout);
}

// The program's own binary on the desk, beside a tray host that shows its status item.
class ProgramBinary : public ProgramDesk {
 public:
  using ProgramDesk::ProgramDesk;

  using Launch = ProgramLaunch;
  // Starts the program with its log in the scratch directory under `log_name`.
  ChildProcess start(const std::string& log_name, const Launch& how) { return start_program_binary(work() / log_name, how); }
  ChildProcess start(const std::string& log_name) { return start(log_name, Launch{}); }
  std::string log(const std::string& log_name) const { return read_text(work() / log_name); }
  bool sign_in_restored(const std::string& log_name, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    return test::sign_in_restored(work() / log_name, timeout);
  }
  FakeStatusWatcher& tray() { return tray_; }

 private:
  FakeStatusWatcher tray_;
};

// The program made in this process (GTK set up on this, the main thread), not started yet
// so that a test can listen to its events first.
inline std::unique_ptr<app::Program> program_in_process() {
  platform::mark_main_thread();
  if (!platform::init_gtk()) return nullptr;
  return std::make_unique<app::Program>(context::build_context());
}

// The program in this process on a desk of its own, signed in as ada@mirovane.test past
// the first run, for all tests of one executable: GTK, the shortcut grab and the window
// are made once per process. Register a subclass with testing::AddGlobalTestEnvironment.
class SignedInProgram : public testing::Environment {
 public:
  static constexpr const char* kEmail = "ada@mirovane.test";
  static app::App& app() { return program_->app(); }
  static ProgramDesk& desk() { return *desk_; }

 protected:
  explicit SignedInProgram(std::uint16_t backend_port = 0) : backend_port_(backend_port) {}
  // Before the program is made: the back end's answers, files beside the stored ones.
  virtual void prepare(ProgramDesk&) {}
  // Before the program starts.
  virtual void listen(app::App&) {}
  // After the program has gone, before its desk goes.
  virtual void clean_up() {}

 private:
  void SetUp() final {
    desk_ = std::make_unique<ProgramDesk>(backend_port_);
    desk_->store_settings({{"onboarding_completed", true}});
    desk_->store_sign_in(kEmail);
    prepare(*desk_);
    if (testing::Test::HasFatalFailure()) return;
    program_ = program_in_process();
    ASSERT_TRUE(program_) << "no GTK";
    listen(program_->app());
    program_->start();
  }
  void TearDown() final {
    program_.reset();
    clean_up();
    desk_.reset();
  }

  std::uint16_t backend_port_;
  static inline std::unique_ptr<ProgramDesk> desk_;
  static inline std::unique_ptr<app::Program> program_;
};

}  // namespace mirovane::test
