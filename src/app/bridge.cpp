/*
 * Carries traffic between the page and the native side. Calls enter at on_call, which checks where
 * they come from, answers the shell's own commands itself and hands other names to the command
 * table. Events go the other way: they are queued under a lock, then one drain on the main thread
 * delivers them in order to the subscriptions the page made with listen_event.
 */
#include "app/bridge.hpp"

#include <fmt/format.h>

#include "app/app.hpp"
#include "context/access_rules.hpp"
#include "platform/log.hpp"
#include "platform/main_thread.hpp"

namespace mirovane::app {
namespace {
const log::Logger bridge_log{"mirovane_client_lib"};

// Event names are lower case words joined by hyphens (also ':' and '/' and '_').
bool valid_event_name(const std::string& name) {
  if (name.empty()) return false;
  // The unsigned type matters: isalnum is undefined for negative values, which a plain char can
  // hold for non-ASCII bytes. "update-progress" passes; a space or a dot fails.
  for (unsigned char c : name)
    if (!(std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  return true;
}

}  // namespace

Bridge::Bridge(App& app, CommandTable table) : app_(app), table_(std::move(table)) {}

void Bridge::on_call(const platform::CallOrigin& origin, std::string name, std::string args_json,
                     platform::CallReply reply) {
  // Nothing is served to another window or to a page that is not ours.
  if (origin.window_label != "main" || !origin.local_origin) {
    bridge_log.warn("Refused a command call from a foreign page");
    reply.reject_text(fmt::format("Command {} not allowed from this page", name));
    return;
  }
  if (context::is_shell_command(name)) {
    context::CallerInfo caller{origin.window_label, origin.window_label, origin.local_origin};
    if (!app_.context().access.allows(name, caller)) {
      reply.reject_text(context::not_allowed_text(name));
      return;
    }
    auto args = json::parse(args_json);
    // Arguments that do not parse, or are not an object, count as {}: app_version still answers,
    // while listen_event is refused for its missing event name.
    json::Json a = args && args->is_object() ? *args : json::Json::object();
    if (name == "app_version") return answer(reply, json::OrderedJson(app_.context().version));
    if (name == "listen_event") {
      std::string error;
      auto id = listen(a, error);
      if (!error.empty()) return reply.reject_text(error);
      return reply.resolve(json::dump(id));
    }
    if (name == "unlisten_event") {
      // An unknown or missing id is no error; the page gets null either way.
      if (a.contains("eventId") && a["eventId"].is_number_unsigned())
        subscriptions_.erase(a["eventId"].get<std::uint32_t>());
      return reply.resolve("null");
    }
    if (name == "emit_event" || name == "emit_event_to") {
      // Page-made events reach the page only: a native listener would act on them
      // (for instance type a page-made "transcription-complete" into other programs).
      if (!a.contains("event") || !a["event"].is_string() || !valid_event_name(a["event"].get<std::string>()))
        return reply.reject_text("invalid event name");
      app_.events().emit_to_page(a["event"].get<std::string>(),
                                 json::dump(a.contains("payload") ? a["payload"] : json::Json(nullptr)));
      return reply.resolve("null");
    }
    // Granted plug-in commands that this shell does not offer.
    reply.reject_text(not_found_text(name));
    return;
  }
  // A false here means that dispatch did not take the call, so the reply is still to be given.
  if (!dispatch(app_, table_, name, args_json, reply)) reply.reject_text(not_found_text(name));
}

json::OrderedJson Bridge::listen(const json::Json& a, std::string& error) {
  if (!a.contains("event") || !a["event"].is_string() || !valid_event_name(a["event"].get<std::string>())) {
    error = "invalid event name";
    return nullptr;
  }
  if (!a.contains("handler") || !a["handler"].is_number_unsigned()) {
    error = "invalid args `handler` for command `listen_event`: expected a callback id";
    return nullptr;
  }
  std::uint32_t id = next_event_id_++;
  subscriptions_[id] = {a["event"].get<std::string>(), a["handler"].get<std::uint32_t>()};
  return id;
}

// The id counter is not reset, so a late unlisten_event with an old page's id does not remove a
// subscription of the new page.
void Bridge::on_page_reset() { subscriptions_.clear(); }

void Bridge::queue_page_event(const std::string& name, const std::string& payload_json) {
  {
    std::scoped_lock l(queue_mutex_);
    queue_.emplace_back(name, payload_json);
    // One drain serves a whole burst: of three events queued before it runs, the first schedules
    // it and the others just join the queue.
    if (drain_scheduled_) return;
    drain_scheduled_ = true;
  }
  platform::on_main([this] { drain_events(); });
}

void Bridge::drain_events() {
  for (;;) {
    std::pair<std::string, std::string> ev;
    {
      std::scoped_lock l(queue_mutex_);
      if (queue_.empty()) {
        // Cleared under the same lock as the empty test. Otherwise an event could slip in between,
        // see a drain still scheduled and stay undelivered.
        drain_scheduled_ = false;
        return;
      }
      ev = std::move(queue_.front());
      queue_.pop_front();
    }
    // Targets are chosen at delivery, not when the event was queued; with none, the event is
    // dropped. The queue lock is already released, so other threads can go on queueing during a
    // delivery.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> targets;
    for (const auto& [id, sub] : subscriptions_)
      if (sub.event == ev.first) targets.emplace_back(id, sub.callback);
    if (!targets.empty()) app_.shell().deliver_event(ev.first, ev.second, targets);
  }
}

}  // namespace mirovane::app
