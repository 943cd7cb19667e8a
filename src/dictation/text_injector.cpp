#include "dictation/text_injector.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/log.hpp"

namespace mirovane::dictation {
namespace {

const log::Logger lg{"mirovane_client_lib::injector"};
const log::Logger lg_listener{"mirovane_client_lib"};

using nlohmann::json;

// One whole JSON document, with how often each key of the top-level object occurs (a
// record key given twice makes the record unreadable).
struct Payload {
  json value;
  std::map<std::string, int> top_keys;
};

std::optional<Payload> parse_payload(std::string_view text) {
  Payload p;
  auto on_event = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1) ++p.top_keys[parsed.get<std::string>()];
    return true;
  };
  p.value = json::parse(text.begin(), text.end(), on_event, /*allow_exceptions=*/false);
  if (p.value.is_discarded()) return std::nullopt;
  return p;
}

bool once(const Payload& p, std::string_view key) {
  auto it = p.top_keys.find(std::string(key));
  return it == p.top_keys.end() || it->second == 1;
}

bool string_at(const Payload& p, const char* key) {
  return once(p, key) && p.value.contains(key) && p.value[key].is_string();
}

bool optional_of(const Payload& p, const char* key, bool (json::*is_type)() const noexcept) {
  if (!once(p, key) || !p.value.contains(key)) return once(p, key);
  const auto& v = p.value[key];
  return v.is_null() || (v.*is_type)();
}

void pause_for(const TextInjector::Sleep& sleep, std::chrono::milliseconds gap) {
  if (sleep)
    sleep(gap);
  else
    std::this_thread::sleep_for(gap);
}

// The byte length of the first `n` scalars of `s`.
std::size_t prefix_bytes(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  while (i < s.size() && n > 0) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    --n;
  }
  return i;
}

}  // namespace

std::size_t count_scalars(std::string_view utf8) {
  return static_cast<std::size_t>(
      std::count_if(utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string typable_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) continue;
    // C1 controls, U+0080 to U+009F, are C2 80 to C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        ++i;
        continue;
      }
    }
    out += static_cast<char>(c);
  }
  return out;
}

std::optional<std::string> transcription_text(std::string_view payload) {
  auto p = parse_payload(payload);
  if (!p) return std::nullopt;
  const json& v = p->value;
  if (v.is_array()) {
    if (v.size() != 4 || !v[0].is_string() || !v[1].is_string() || !(v[2].is_null() || v[2].is_string()) ||
        !(v[3].is_null() || v[3].is_number()))
      return std::nullopt;
    return v[1].get<std::string>();
  }
  if (!v.is_object() || !string_at(*p, "type") || !string_at(*p, "text") ||
      !optional_of(*p, "language", &json::is_string) || !optional_of(*p, "language_probability", &json::is_number))
    return std::nullopt;
  return v["text"].get<std::string>();
}

std::optional<std::string> polish_text(std::string_view payload) {
  auto p = parse_payload(payload);
  if (!p) return std::nullopt;
  const json& v = p->value;
  if (v.is_array()) {
    auto all_strings = std::all_of(v.begin(), v.end(), [](const json& e) { return e.is_string(); });
    if (!all_strings) return std::nullopt;
    if (v.size() == 2) return v[1].get<std::string>();  // the short form: type, text
    if (v.size() == 3) return v[2].get<std::string>();  // the older form: type, segment_id, polished_text
    return std::nullopt;
  }
  if (!v.is_object() || !string_at(*p, "type")) return std::nullopt;
  if (string_at(*p, "text")) return v["text"].get<std::string>();
  if (string_at(*p, "segment_id") && string_at(*p, "polished_text")) return v["polished_text"].get<std::string>();
  return std::nullopt;
}

Result<TextInjector> TextInjector::create(const KeyboardFactory& open_keyboard) {
  auto keyboard = open_keyboard();
  if (!keyboard) return tl::unexpected(keyboard.error());
  return TextInjector(std::move(*keyboard));
}

TextInjector::TextInjector(std::unique_ptr<platform::KeyboardSimulator> keyboard, Sleep sleep, TypingPace pace)
    : keyboard_(std::move(keyboard)), sleep_(std::move(sleep)), pace_(pace) {}

void TextInjector::pause() { pause_for(sleep_, pace_.gap); }

Result<std::size_t> TextInjector::inject_partial(std::string_view text) { return erase_and_type("partial", text); }

Result<std::size_t> TextInjector::replace_text(std::string_view text) { return erase_and_type("replace", text); }

Result<std::size_t> TextInjector::erase_and_type(std::string_view what, std::string_view text) {
  const std::string typable = typable_text(text);
  const std::size_t count = count_scalars(typable);
  lg.info("[inject] {}: {} chars, {} backspaces", what, count, typed_chars_);
  if (auto erased = erase(); !erased) return tl::unexpected(erased.error());
  if (auto typed = type_text_paced(typable); !typed) return tl::unexpected(typed.error());
  return count;
}

Result<void> TextInjector::erase() {
  if (typed_chars_ == 0) return {};
  if (typed_into_) {
    // Backspaces go wherever the focus is: never into text the user has moved on to.
    auto now = keyboard_->focused_window();
    if (now && *now != *typed_into_) {
      lg.info("[inject] focus moved since the passage was typed; not erasing its {} characters", typed_chars_);
      typed_chars_ = 0;
      return {};
    }
  }
  bool first = true;
  while (typed_chars_ > 0) {
    if (!first) pause();
    first = false;
    auto out = keyboard_->press_backspace(std::min(pace_.burst, typed_chars_));
    typed_chars_ -= std::min(out.done, typed_chars_);
    if (out.error) return tl::unexpected(*out.error);
  }
  return {};
}

Result<void> TextInjector::type_text_paced(std::string_view text) {
  if (text.empty()) return {};
  if (typed_chars_ == 0) typed_into_ = keyboard_->focused_window();
  keyboard_->expect_text(text);
  bool first = true;
  while (!text.empty()) {
    if (!first) pause();
    first = false;
    std::size_t bytes = prefix_bytes(text, pace_.burst);
    auto out = keyboard_->type_text(text.substr(0, bytes));
    typed_chars_ += out.done;  // what is on screen, even when the burst broke off
    if (out.error) return tl::unexpected(*out.error);
    text.remove_prefix(bytes);
  }
  return {};
}

Result<void> TextInjector::finalize() {
  lg.info("[inject] finalize: 1 char (trailing space), 0 backspaces");
  auto out = keyboard_->type_text(" ");
  if (out.error) return tl::unexpected(*out.error);
  typed_chars_ = 0;
  return {};
}

void transcription_listener(InjectorSlot& slot, std::string_view payload,
                            const TextInjector::KeyboardFactory& open_keyboard) {
  auto text = transcription_text(payload);
  if (!text) return;
  auto guard = slot.lock_or_warn();
  if (!*guard) {
    auto created = TextInjector::create(open_keyboard);
    if (!created) {
      lg_listener.error("Failed to create text injector: {}", created.error().message);
      return;
    }
    guard->emplace(std::move(*created));
  }
  if (auto typed = (*guard)->inject_partial(*text); !typed)
    lg_listener.warn("Text injection error: {}", typed.error().message);
}

void polish_listener(InjectorSlot& slot, std::string_view payload) {
  auto text = polish_text(payload);
  if (!text) return;
  auto guard = slot.lock_or_warn();
  if (!*guard) return;
  if (auto typed = (*guard)->replace_text(*text); !typed)
    lg_listener.warn("Polish text replacement error: {}", typed.error().message);
}

void finish_injection(InjectorSlot& slot, const Discard& discard) {
  auto done = std::make_shared<std::optional<TextInjector>>();
  {
    auto guard = slot.lock_or_warn();
    if (!*guard) return;
    (void)(*guard)->finalize();
    done->swap(*guard);
  }
  if (discard) discard([done] { done->reset(); });
}

}  // namespace mirovane::dictation
