#include "app/app.hpp"

#include <cstdlib>

#include "app/settings.hpp"
#include "app/shortcut_commands.hpp"
#include "app/tray.hpp"
#include "auth/error.hpp"
#include "auth/token_refresh.hpp"
#include "context/identity.hpp"
#include "dictation/streaming_task.hpp"
#include "platform/file_replace.hpp"
#include "platform/ibus/keyboard.hpp"
#include "platform/kv_store.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/startup_trace.hpp"
#include "platform/termination_signals.hpp"
#include "platform/user_dirs.hpp"
#include "platform/x11/keyboard.hpp"

namespace mirovane::app {
namespace {
const log::Logger app_log{"mirovane_client_lib"};

// In the runtime directory, which lives as long as the user's session (and the X server
// whose keymap it describes).
std::filesystem::path spare_keys_record() {
  auto base = platform::user_dir(platform::UserDir::Runtime);
  if (!base) base = platform::user_dir(platform::UserDir::Cache);
  return base.value_or(std::filesystem::temp_directory_path()) / context::kIdentifier / "spare-keys";
}

}  // namespace

App::App(context::AppContext ctx, platform::ShellConfig shell)
    : App(std::move(ctx), std::move(shell), read_startup_settings()) {}

App::App(context::AppContext ctx, platform::ShellConfig shell, const StartupSettings& settings)
    : context_(std::move(ctx)),
      shell_(std::move(shell)),
      state_(settings.server_url, settings.shortcut),
      auth_{events_, runtime_, state_.server_url, state_.auth_state,
            [this](std::string_view title, std::string_view body) { notifications_.show(title, body); }},
      typing_(state_.injector, [this] { return open_keyboard(*this); }, dictation::discard_on_pool(runtime_)) {
  // The sign-in in memory starts empty; it stays until exit.
  state_.auth_state.lock()->emplace();
  // Before the first dictation: spare keys a killed run left bound are blank again for it.
  platform::X11Keyboard::keep_record(spare_keys_record());
  platform::startup_mark("web context built");
  if (auto layer = start_shortcut_layer(*this)) shortcuts_ = std::move(*layer);
  else shortcuts_failure_ = layer.error().message;
  platform::startup_mark("shortcut layer started");
}

App::~App() {
  // From here on no press or release comes, so nothing ends a dictation still streaming
  // (its shortcut held, or waiting for its last results): the runtime would wait for it.
  if (shortcuts_) shortcuts_->stop();
  session_.stop();
  if (std::optional<platform::TaskHandle> task = *state_.ws_task.lock_or_warn()) task->abort();
  typing_.stop();
}

void App::show_main_window(const std::string& startup_id) {
  if (!shell_.has_window(context_.main_window.label)) {
    if (auto made = shell_.create_window(context_.main_window); !made) {
      app_log.error("Cannot make the window again: {}", made.error().message);
      return;
    }
  }
  shell_.present(startup_id);
}

void App::keep_window_reachable() {
  if (!shell_.has_window(context_.main_window.label) || shell_.visible()) return;
  if (tray_can_bring_window_back(state_)) return;
  app_log.info("Nothing can bring the hidden window back any more: it is shown minimised");
  shell_.show_minimized();
}

void App::leave_the_screen() {
  shell_.hide();
  if (auto tray = state_.tray.lock_if_sound(); tray && **tray) (void)(**tray)->set_visible(false);
}

void App::finish_before_ending() {
  // Before the stores are saved, so that they hold the renewed pair.
  auth::finish_renewals_for_exit(auth_);
  platform::save_all_stores();
  // No destructor or exit handler runs past _Exit, a signal or execv: an update download
  // in progress leaves no partial file, no spare key stays bound for the next run, and
  // the user's input method is the one they had, not our typing engine.
  platform::remove_unfinished_replacements();
  platform::X11Keyboard::release_left_over();
  platform::IbusKeyboard::restore_user_engine();
}

std::unique_lock<std::mutex> App::wind_down() {
  leave_the_screen();
  std::unique_lock ending(ending_);
  finish_before_ending();
  return ending;
}

void App::exit(int status) {
  auto ending = wind_down();  // held until the process goes
  // Threads of a running dictation end with the process; nothing more is sent.
  std::_Exit(status);
}

void App::end_by_signal(int signal) {
  auto ending = wind_down();
  // Whoever sent it (a session manager, a shell) sees the end it asked for.
  platform::end_as_signal(signal);
}

void App::finish_without_display() {
  std::unique_lock ending(ending_);
  finish_before_ending();
  ending.release();  // the process ends next: no other end may save after this one
}

void App::restart(const std::optional<std::filesystem::path>& program) {
  std::unique_lock ending(ending_);
  finish_before_ending();
  platform::restart_program(program);
  platform::X11Keyboard::carry_on();
  auth::resume_renewals(auth_);
}

}  // namespace mirovane::app
