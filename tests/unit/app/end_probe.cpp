// Started by app_test: the program, set up on the display, bus and home it inherits, ended
// while a task is under way.
//   end_probe renewal END SERVER FD   signed in from the stored tokens, it ends once the
//                                     back end at SERVER has the request of the start-up
//                                     renewal restoring the sign-in began (FD becomes
//                                     readable then)
//   end_probe download END ENDPOINT PUBKEY   it ends at the first progress of the update
//                                     download the endpoint offers, signed with PUBKEY
// END is how it ends: exit, tray-quit or restart. A program of its own rather than a fork
// of the test: a child forked from a process with threads can find a lock taken for good
// (the allocator's, under the sanitizers), and then its task never goes on. Exits 2 when
// set-up fails and 3 when the task ended first or the end returned.
#include <poll.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string_view>

#include "account/updater.hpp"
#include "app/account_commands.hpp"
#include "app/app.hpp"
#include "app/command_table.hpp"
#include "app/setup.hpp"
#include "app/tray.hpp"
#include "auth/token_store.hpp"
#include "context/app_context.hpp"
#include "platform/log.hpp"
#include "platform/main_thread.hpp"
#include "platform/process.hpp"
#include "platform/webview_shell.hpp"

using namespace mirovane;

namespace {

[[noreturn]] void unable(const char* what, const std::string& why = {}) {
  std::fprintf(stderr, "end_probe: %s%s%s\n", what, why.empty() ? "" : ": ", why.c_str());
  std::_Exit(2);
}

std::function<void()> end_for(app::App& app, std::string_view how) {
  if (how == "exit") return [&app] { app.exit(0); };
  if (how == "tray-quit")
    return [&app] {
      // As set-up wires the tray's quit item.
      app::TrayActions actions{{}, {}, [&app](int status) { app.exit(status); }};
      app::tray_menu_handler(app.state(), actions, {"quit", "Quit Mirovane"});
    };
  if (how == "restart")
    return [&app] {
      const app::CommandTable table = app::build_command_table();
      (void)table.find("restart_app")->body(app, json::Json::object());
    };
  return {};
}

void end_during_renewal(app::App& app, const std::function<void()>& end, const char* server, const char* fd) {
  *app.state().server_url.lock() = server;
  auto restored = auth::restore_auth(app.auth());
  if (!restored) unable("restoring the sign-in failed", restored.error().message);
  if (!*restored) unable("no stored sign-in");
  pollfd arrival{std::atoi(fd), POLLIN, 0};
  if (::poll(&arrival, 1, 60'000) == 1) end();
}

void end_during_download(app::App& app, const std::function<void()>& end, const char* endpoint, const char* pubkey) {
  auto settings = app::updater_settings(app.context());
  settings.endpoints = {endpoint};
  settings.pubkey = pubkey;
  settings.bundle_kind = "appimage";
  settings.allow_loopback_http = true;
  app.events().listen("update-progress", [&end](const std::string&) { end(); });
  (void)account::install_update(settings, app.events());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) unable("usage: end_probe renewal|download END ARG ARG");
  platform::remember_command_line(argc, argv);
  log::init_from_env();
  platform::mark_main_thread();
  if (auto gtk = platform::init_gtk(); !gtk) unable("no display", gtk.error().message);
  app::App app(context::build_context());
  if (auto setup = app::app_setup(app); !setup) unable("set-up failed", setup.error().message);
  auto end = end_for(app, argv[2]);
  if (!end) unable("no such end");
  const std::string_view task = argv[1];
  if (task == "renewal") end_during_renewal(app, end, argv[3], argv[4]);
  else if (task == "download") end_during_download(app, end, argv[3], argv[4]);
  else unable("no such task");
  std::_Exit(3);
}
