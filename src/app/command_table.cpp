/*
 * Holds the registered commands, reads typed arguments out of a call's JSON, and runs the matching
 * body on the thread its mode asks for. A call enters through dispatch, which looks up the name
 * and packs the body, the argument text and the reply into one task. That task parses the text,
 * runs the body and passes the result to answer. Bodies use the argument readers themselves, so a
 * refused argument travels back as an ordinary error.
 */
#include "app/command_table.hpp"

#include <fmt/format.h>

#include "app/app.hpp"

namespace mirovane::app {
namespace {

Error invalid(std::string_view command, std::string_view key, std::string_view why) {
  return Error{fmt::format("invalid args `{}` for command `{}`: {}", key, command, why), ErrorKind::InvalidInput};
}

// The key and command appear twice in the result: "invalid args `visible` for command
// `set_tray_visible`: command set_tray_visible missing required key visible".
Error missing(std::string_view command, std::string_view key) {
  return invalid(command, key, fmt::format("command {} missing required key {}", command, key));
}

const json::Json* find_arg(const json::Json& args, std::string_view key) {
  // Arguments that are an array, a scalar or null hold no keys, so a required key is then reported
  // as missing.
  if (!args.is_object()) return nullptr;
  auto it = args.find(std::string(key));
  return it == args.end() ? nullptr : &*it;
}

// Turns the JSON library's exception on a type mismatch into a refusal that carries the library's
// own text as the reason.
template <class T>
Result<T> convert(const json::Json& v, std::string_view command, std::string_view key) {
  try {
    return v.get<T>();
  } catch (const json::Json::exception& e) {
    return tl::unexpected(invalid(command, key, e.what()));
  }
}

}  // namespace

void CommandTable::add(std::string name, Mode mode, Body body) {
  commands_.push_back({std::move(name), mode, std::move(body)});
}

// The first entry added under a name wins. The pointer goes into the vector, so a later add may
// invalidate it.
const Command* CommandTable::find(std::string_view name) const {
  for (const auto& c : commands_)
    if (c.name == name) return &c;
  return nullptr;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (const auto& c : commands_) out.push_back(c.name);
  return out;
}

Result<std::string> arg_text(const json::Json& args, std::string_view command, std::string_view key) {
  const auto* v = find_arg(args, key);
  if (!v) return tl::unexpected(missing(command, key));
  return convert<std::string>(*v, command, key);
}

// An absent key and an explicit null both give an empty optional; a value of another type is still
// refused.
Result<std::optional<std::string>> arg_optional_text(const json::Json& args, std::string_view command,
                                                     std::string_view key) {
  const auto* v = find_arg(args, key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  auto s = convert<std::string>(*v, command, key);
  if (!s) return tl::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

Result<bool> arg_bool(const json::Json& args, std::string_view command, std::string_view key) {
  const auto* v = find_arg(args, key);
  if (!v) return tl::unexpected(missing(command, key));
  return convert<bool>(*v, command, key);
}

Result<std::vector<std::string>> arg_text_list(const json::Json& args, std::string_view command,
                                               std::string_view key) {
  const auto* v = find_arg(args, key);
  if (!v) return tl::unexpected(missing(command, key));
  return convert<std::vector<std::string>>(*v, command, key);
}

// Checks presence only: an explicit null counts as given and is returned as a value.
Result<json::Json> arg_any(const json::Json& args, std::string_view command, std::string_view key) {
  const auto* v = find_arg(args, key);
  if (!v) return tl::unexpected(missing(command, key));
  return *v;
}

std::string not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

void answer(const platform::CallReply& reply, const Answer& a) {
  if (a) reply.resolve(json::dump(*a));
  else reply.reject_text(a.error().message);
}

bool dispatch(App& app, const CommandTable& table, const std::string& name, const std::string& args_json,
              const platform::CallReply& reply) {
  const Command* cmd = table.find(name);
  if (!cmd) return false;
  // The body travels with the call, not as a pointer into the table: an asynchronous one
  // may still run when the table has gone (the program's end joins its tasks later).
  auto run = [&app, body = cmd->body, args_json, reply] {
    // Text that does not parse becomes an empty object, so a body without arguments still runs,
    // while one with a required key refuses it as missing.
    auto args = json::parse(args_json);
    answer(reply, body(app, args ? *args : json::Json::object()));
  };
  if (cmd->mode == Mode::Listener && app.shortcuts()) {
    app.shortcuts()->post(std::move(run));
    return true;
  }
  // Also takes Listener commands when there is no shortcut layer.
  if (cmd->mode != Mode::Async) {
    run();
    return true;
  }
  // Asynchronous bodies may block on the network: they run off the runtime's workers.
  bool started = app.runtime().spawn_blocking(std::move(run));
  // The task holds its own copy of the reply, so this one can still answer after the move. The
  // result stays true because the name did match.
  if (!started) answer(reply, fail("failed to spawn thread"));
  return true;
}

}  // namespace mirovane::app
