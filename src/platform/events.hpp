// Named events with JSON payloads. Emitting calls every native listener of the name on
// the emitting thread, before emit returns, then hands the event to the page sink, which
// delivers to the page in emission order. Payloads travel as serialised JSON text:
// objects built at run time (json::Json) have sorted keys, typed records
// (json::OrderedJson) keep their field order.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_record.hpp"

namespace mirovane::platform {

class EventBus {
 public:
  using Listener = std::function<void(const std::string& payload_json)>;
  using PageSink = std::function<void(const std::string& name, const std::string& payload_json)>;

  // Native listeners stay for the whole run.
  void listen(std::string name, Listener listener);
  void emit(std::string_view name, const json::Json& payload);
  void emit(std::string_view name, const json::OrderedJson& payload);
  void emit_text(std::string_view name, std::string payload_json);
  // Delivers to the page only; native listeners never see it (page-made events).
  void emit_to_page(std::string_view name, std::string payload_json);

  void set_page_sink(PageSink sink);

 private:
  std::shared_mutex mutex_;
  std::map<std::string, std::vector<Listener>, std::less<>> listeners_;
  PageSink page_sink_;
};

}  // namespace mirovane::platform
