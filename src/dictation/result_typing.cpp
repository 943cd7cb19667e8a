/*
 * Takes the text out of a result payload and types it through the one injector in the slot, under
 * the slot's lock. The first transcription creates the injector and later results reuse it, until
 * the end of the passage empties the slot and the next transcription starts afresh. Typing errors
 * are logged and go no further.
 */
#include "dictation/result_typing.hpp"

#include <memory>

#include "dictation/server_messages.hpp"
#include "platform/json_record.hpp"
#include "platform/log.hpp"

namespace mirovane::dictation {
namespace {
const log::Logger typing_log{"mirovane_client_lib"};
}  // namespace

std::optional<std::string> transcription_text(std::string_view payload) {
  auto r = json::read_record<TranscriptionResult>(payload);
  if (!r) return std::nullopt;
  return std::move(r->text);
}

std::optional<std::string> polish_text(std::string_view payload) {
  // One parse serves both readers: the strict parse keeps the marks of repeated keys.
  auto doc = json::parse_strict(payload);
  if (!doc) return std::nullopt;
  if (auto r = json::read_parsed<PolishResult>(*doc)) return std::move(r->text);
  // Both polish_payload forms write polished_text and segment_id but no text key, so their events
  // are read here.
  if (auto r = json::read_parsed<LegacyPolishResult>(*doc)) return std::move(r->polished_text);
  return std::nullopt;
}

void transcription_listener(InjectorSlot& slot, std::string_view payload,
                            const TextInjector::KeyboardFactory& open_keyboard) {
  auto text = transcription_text(payload);
  if (!text) return;
  auto guard = slot.lock_or_warn();
  if (!*guard) {
    auto created = TextInjector::create(open_keyboard);
    // The slot stays empty on failure, so the next result tries again.
    if (!created) {
      typing_log.error("Failed to create text injector: {}", created.error().message);
      return;
    }
    guard->emplace(std::move(*created));
    (*guard)->stop_on(&slot.stop);
  }
  if (auto typed = (*guard)->inject_partial(*text); !typed) typing_log.warn("Text injection error: {}",
                                                                            typed.error().message);
}

void polish_listener(InjectorSlot& slot, std::string_view payload) {
  auto text = polish_text(payload);
  if (!text) return;
  auto guard = slot.lock_or_warn();
  // No injector means nothing has been typed in this passage that could be replaced.
  if (!*guard) return;
  if (auto typed = (*guard)->replace_text(*text); !typed)
    typing_log.warn("Polish text replacement error: {}", typed.error().message);
}

void finish_injection(InjectorSlot& slot, const Discard& discard) {
  // std::function needs a copyable closure, so the injector travels behind a shared pointer.
  auto done = std::make_shared<std::optional<TextInjector>>();
  {
    auto guard = slot.lock_or_warn();
    if (!*guard) return;
    (void)(*guard)->finalize();
    (*guard)->close();  // the next passage may begin before this keyboard is gone
    // Leaves the slot empty and the injector in done, which outlives the guard.
    done->swap(*guard);
  }
  // reset() destroys the injector on the thread that runs the closure, whoever drops the last
  // pointer. Without discard it goes when done leaves scope, with the lock already released.
  if (discard) discard([done] { done->reset(); });
}

}  // namespace mirovane::dictation
