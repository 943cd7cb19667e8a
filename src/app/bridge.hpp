// Routes page calls: only the local page of the window "main" reaches anything; the
// shell's own commands are checked against the access table and answered here
// (app_version, the event commands); everything else goes to the command dispatcher.
// Also delivers emitted events to the page's subscriptions, in emission order.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "app/command_table.hpp"
#include "platform/webview_shell.hpp"

namespace mirovane::app {

class App;

class Bridge {
 public:
  Bridge(App& app, CommandTable table);

  // Main thread.
  void on_call(const platform::CallOrigin& origin, std::string name, std::string args_json,
               platform::CallReply reply);
  void on_page_reset();
  // Any thread: queued, then delivered on the main thread.
  void queue_page_event(const std::string& name, const std::string& payload_json);

  const CommandTable& table() const { return table_; }

 private:
  struct Subscription {
    std::string event;
    std::uint32_t callback;
  };
  void drain_events();
  json::OrderedJson listen(const json::Json& args, std::string& error);

  App& app_;
  CommandTable table_;
  std::map<std::uint32_t, Subscription> subscriptions_;  // main thread only
  std::uint32_t next_event_id_ = 1;

  std::mutex queue_mutex_;
  std::deque<std::pair<std::string, std::string>> queue_;
  bool drain_scheduled_ = false;
};

}  // namespace mirovane::app
