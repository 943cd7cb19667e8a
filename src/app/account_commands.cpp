// Sign-in commands: login, solve_captcha, restore_auth, get_auth_state, logout.
#include "app/account_commands.hpp"

#include "app/app.hpp"
#include "app/command_table.hpp"
#include "auth/captcha.hpp"
#include "auth/login.hpp"
#include "auth/token_store.hpp"

namespace mirovane::app {

void add_account_commands(CommandTable& t) {
  using json::Json;
  t.add("login", Mode::Async, [](App& app, const Json& args) -> Answer {
    auth::LoginArgs a;
    auto email = arg_text(args, "login", "email");
    if (!email) return tl::unexpected(email.error());
    auto password = arg_text(args, "login", "password");
    if (!password) return tl::unexpected(password.error());
    auto captcha = arg_optional_text(args, "login", "captcha");
    if (!captcha) return tl::unexpected(captcha.error());
    a.email = std::move(*email);
    a.password = std::move(*password);
    a.captcha = std::move(*captcha);
    auto r = auth::login(*app.auth(), a);
    if (!r) return tl::unexpected(r.error());
    return json::OrderedJson(*r);
  });
  t.add("solve_captcha", Mode::Async, [](App& app, const Json&) -> Answer {
    auto r = auth::solve_captcha(auth::server_address(*app.auth()));
    if (!r) return tl::unexpected(r.error());
    return *r ? json::OrderedJson(**r) : json::OrderedJson(nullptr);
  });
  t.add("restore_auth", Mode::Sync, [](App& app, const Json&) -> Answer {
    auto r = auth::restore_auth(*app.auth());
    if (!r) return tl::unexpected(r.error());
    return *r;
  });
  t.add("get_auth_state", Mode::Sync, [](App& app, const Json&) -> Answer {
    return json::OrderedJson(auth::get_auth_state(app.state()->auth_state).to_json());
  });
  t.add("logout", Mode::Sync, [](App& app, const Json&) -> Answer {
    auto r = auth::logout(*app.auth());
    if (!r) return tl::unexpected(r.error());
    return nullptr;
  });
}

}  // namespace mirovane::app
