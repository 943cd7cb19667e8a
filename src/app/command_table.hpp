// The program's own commands: name, mode and body. The dispatcher reads each argument
// from the page's argument object by key and refuses a missing or mistyped one with
// "invalid args `{key}` for command `{name}`: {reason}" before the body runs.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_record.hpp"
#include "platform/result.hpp"
#include "platform/webview_shell.hpp"

namespace mirovane::app {

class App;

// Sync: on the main thread; Async: on the runtime's blocking pool; Listener: on the
// shortcut layer's listener thread, in the order called, so a change of the shortcut
// never holds the main thread while a press or release is in progress (on the main
// thread when there is no shortcut layer).
enum class Mode { Sync, Async, Listener };

// What a body answers: a JSON value (null for nothing) or an error text.
using Answer = Result<json::OrderedJson>;
using Body = std::function<Answer(App&, const json::Json& args)>;

struct Command {
  std::string name;
  Mode mode;
  Body body;
};

class CommandTable {
 public:
  void add(std::string name, Mode mode, Body body);
  const Command* find(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  std::vector<Command> commands_;
};

// Argument readers with the dispatcher's refusal texts.
Result<std::string> arg_text(const json::Json& args, std::string_view command, std::string_view key);
Result<std::optional<std::string>> arg_optional_text(const json::Json& args, std::string_view command,
                                                     std::string_view key);
Result<bool> arg_bool(const json::Json& args, std::string_view command, std::string_view key);
Result<std::vector<std::string>> arg_text_list(const json::Json& args, std::string_view command,
                                               std::string_view key);
Result<json::Json> arg_any(const json::Json& args, std::string_view command, std::string_view key);

std::string not_found_text(std::string_view name);

// Hands a body's answer to the page: the value as JSON, or the error's text. Any thread.
void answer(const platform::CallReply& reply, const Answer& a);

// Runs a call: false when the name matches no command. Sync bodies run here (main
// thread), the others where their mode says, whose task converts the arguments itself.
bool dispatch(App& app, const CommandTable& table, const std::string& name, const std::string& args_json,
              const platform::CallReply& reply);

// Every command of the program, registered by its module.
CommandTable build_command_table();

}  // namespace mirovane::app
