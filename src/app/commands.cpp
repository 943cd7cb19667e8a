/*
 * Builds the full command table by letting each module add its entries in turn; the order matters
 * only if two modules register the same name.
 */
#include "app/account_commands.hpp"
#include "app/command_table.hpp"
#include "app/device_commands.hpp"
#include "app/settings_commands.hpp"
#include "app/shell_commands.hpp"
#include "app/shortcut_commands.hpp"

namespace mirovane::app {

CommandTable build_command_table() {
  CommandTable table;
  add_settings_commands(table);
  add_shell_commands(table);
  add_account_commands(table);
  add_device_commands(table);
  add_shortcut_commands(table);
  return table;
}

}  // namespace mirovane::app
