// The page's commands for the sign-in (login, solve_captcha, restore_auth, get_auth_state,
// logout) and the account services (figures, vocabulary, web pages, updates).
#pragma once

#include "account/updater.hpp"
#include "context/app_context.hpp"

namespace mirovane::app {

class CommandTable;

// login, solve_captcha (on the runtime), restore_auth, get_auth_state, logout; get_me,
// get_vocabulary, save_vocabulary, generate_magic_link, open_url, check_update,
// install_update and restart_app (on the runtime).
void add_account_commands(CommandTable& table);

// The updater settings of the program users run: the context's endpoint, key and
// version, the kind the bundle marker names, and the running AppImage.
account::UpdaterSettings updater_settings(const context::AppContext& ctx);

}  // namespace mirovane::app
