/*
 * Connects command names the page may call to the sign-in and account functions. A handler reads
 * its arguments from the JSON, stops at the first bad one, calls the function and turns its result
 * into the reply, an error being passed on as the command's error. The update commands share one
 * recipe for their settings, so checking, installing and restarting agree on which AppImage is
 * meant.
 */
#include "app/account_commands.hpp"

#include <cstdlib>

#include "account/billing.hpp"
#include "account/magic_link.hpp"
#include "account/updater.hpp"
#include "account/vocabulary.hpp"
#include "app/app.hpp"
#include "app/command_table.hpp"
#include "auth/captcha.hpp"
#include "auth/login.hpp"
#include "auth/token_store.hpp"
#include "platform/log.hpp"

namespace mirovane::app {
namespace {
const log::Logger updater_log{"mirovane_client_lib::updater"};
}  // namespace

// Built anew for each call, so the environment is read each time. An unset or empty APPIMAGE
// leaves the path unset, and a restart then starts the running program again. The package size
// limit keeps its default of 512 MiB.
account::UpdaterSettings updater_settings(const context::AppContext& ctx) {
  account::UpdaterSettings s;
  s.endpoints = ctx.updater.endpoints;
  s.pubkey = ctx.updater.pubkey;
  s.allow_loopback_http = ctx.updater.allow_loopback_http;
  s.current_version = ctx.version;
  s.bundle_kind = account::bundle_kind_of(context::kBundleMarker);
  // The AppImage runtime names the image it runs from; that file is what an update replaces.
  if (const char* image = std::getenv("APPIMAGE"); image && *image) s.appimage = std::filesystem::path(image);
  return s;
}

// The handlers capture nothing and reach the application only through their App argument, so the
// table can be filled without one. A handler that waits on the network or on another program
// belongs under Mode::Async, or the window would freeze meanwhile.
void add_account_commands(CommandTable& t) {
  using json::Json;
  t.add("login", Mode::Async, [](App& app, const Json& args) -> Answer {
    auth::LoginArgs a;
    auto email = arg_text(args, "login", "email");
    if (!email) return tl::unexpected(email.error());
    auto password = arg_text(args, "login", "password");
    if (!password) return tl::unexpected(password.error());
    // Two layers: the outer result fails on a bad argument, while the optional inside may be
    // empty, which lets a login go ahead without a captcha.
    auto captcha = arg_optional_text(args, "login", "captcha");
    if (!captcha) return tl::unexpected(captcha.error());
    a.email = std::move(*email);
    a.password = std::move(*password);
    a.captcha = std::move(*captcha);
    auto r = auth::login(app.auth(), a);
    if (!r) return tl::unexpected(r.error());
    return json::OrderedJson(*r);
  });
  t.add("solve_captcha", Mode::Async, [](App& app, const Json&) -> Answer {
    auto r = auth::solve_captcha(auth::server_address(app.auth()));
    if (!r) return tl::unexpected(r.error());
    // No error and no value is an outcome of its own: the page gets null, and a rejected call only
    // when solving failed.
    return *r ? json::OrderedJson(**r) : json::OrderedJson(nullptr);
  });
  t.add("restore_auth", Mode::Sync, [](App& app, const Json&) -> Answer {
    auto r = auth::restore_auth(app.auth());
    if (!r) return tl::unexpected(r.error());
    return *r;
  });
  t.add("get_auth_state", Mode::Sync, [](App& app, const Json&) -> Answer {
    return json::OrderedJson(auth::get_auth_state(app.auth()).to_json());
  });
  t.add("logout", Mode::Sync, [](App& app, const Json&) -> Answer {
    auto r = auth::logout(app.auth());
    if (!r) return tl::unexpected(r.error());
    return nullptr;
  });

  t.add("get_me", Mode::Async, [](App& app, const Json&) -> Answer {
    auto me = account::get_me(app.auth());
    if (!me) return tl::unexpected(me.error());
    return json::to_json(*me);
  });
  t.add("get_vocabulary", Mode::Async, [](App& app, const Json&) -> Answer {
    auto terms = account::get_vocabulary(app.auth());
    if (!terms) return tl::unexpected(terms.error());
    // The page receives the bare array, without the "terms" object used on the network.
    return json::OrderedJson(*terms);
  });
  t.add("save_vocabulary", Mode::Async, [](App& app, const Json& args) -> Answer {
    // The whole list is needed, not a change to it: what is passed here is sent as the new
    // vocabulary.
    auto terms = arg_text_list(args, "save_vocabulary", "terms");
    if (!terms) return tl::unexpected(terms.error());
    auto saved = account::save_vocabulary(app.auth(), *terms);
    if (!saved) return tl::unexpected(saved.error());
    return json::OrderedJson(*saved);
  });
  t.add("generate_magic_link", Mode::Async, [](App& app, const Json& args) -> Answer {
    auto redirect = arg_text(args, "generate_magic_link", "redirect");
    if (!redirect) return tl::unexpected(redirect.error());
    auto link = account::generate_magic_link(app.auth(), *redirect);
    if (!link) return tl::unexpected(link.error());
    return json::OrderedJson(*link);
  });
  // Waiting for the launcher would freeze the window and the tray: it runs off the
  // main thread.
  t.add("open_url", Mode::Async, [](App&, const Json& args) -> Answer {
    auto url = arg_text(args, "open_url", "url");
    if (!url) return tl::unexpected(url.error());
    if (auto opened = account::open_url(*url); !opened) return tl::unexpected(opened.error());
    return nullptr;
  });

  t.add("check_update", Mode::Async, [](App& app, const Json&) -> Answer {
    return json::to_json(account::check_update(updater_settings(app.context())));
  });
  // The reply comes only at the end; until then the page follows the download through events sent
  // on the bus. The new version does not run until the page calls restart_app.
  t.add("install_update", Mode::Async, [](App& app, const Json&) -> Answer {
    auto done = account::install_update(updater_settings(app.context()), app.events());
    if (!done) return tl::unexpected(done.error());
    return json::OrderedJson(*done);
  });
  t.add("restart_app", Mode::Async, [](App& app, const Json&) -> Answer {
    updater_log.info("Restarting app after update install");
    // The exit sequence of the tray's quit item, then the same program (the AppImage
    // just replaced, when running as one) with the same arguments.
    app.restart(updater_settings(app.context()).appimage);
    // Reached only when the new program could not be started. A restart that works replaces this
    // process, so the page never gets a success reply.
    return tl::unexpected(Error{"Restart failed"});
  });
}

}  // namespace mirovane::app
