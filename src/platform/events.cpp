#include "platform/events.hpp"

namespace mirovane::platform {

void EventBus::listen(std::string name, Listener listener) {
  std::unique_lock l(mutex_);
  listeners_[std::move(name)].push_back(std::move(listener));
}

void EventBus::emit(std::string_view name, const json::Json& payload) { emit_text(name, json::dump(payload)); }

void EventBus::emit(std::string_view name, const json::OrderedJson& payload) {
  emit_text(name, json::dump(payload));
}

void EventBus::emit_text(std::string_view name, std::string payload_json) {
  std::vector<Listener> targets;
  PageSink sink;
  {
    std::shared_lock l(mutex_);
    if (auto it = listeners_.find(name); it != listeners_.end()) targets = it->second;
    sink = page_sink_;
  }
  // The page sink is queued first so the page sees events in emission order even when a
  // listener emits further events itself.
  if (sink) sink(std::string(name), payload_json);
  for (auto& fn : targets) fn(payload_json);
}

void EventBus::emit_to_page(std::string_view name, std::string payload_json) {
  PageSink sink;
  {
    std::shared_lock l(mutex_);
    sink = page_sink_;
  }
  if (sink) sink(std::string(name), std::move(payload_json));
}

void EventBus::set_page_sink(PageSink sink) {
  std::unique_lock l(mutex_);
  page_sink_ = std::move(sink);
}

}  // namespace mirovane::platform
