#pragma once

namespace mirovane::app {

class CommandTable;

// login, solve_captcha (on the runtime), restore_auth, get_auth_state, logout.
void add_account_commands(CommandTable& table);

}  // namespace mirovane::app
