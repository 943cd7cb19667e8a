// The native listeners of the result events: each payload is read as its record
// (dictation/server_messages.hpp) and typed through the injector in the slot, and the
// passage they typed is closed at its end.
//
// The program runs them on the typing queue's thread (dictation/typing_queue.hpp), one at
// a time; other callers serialise through the slot's lock.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "dictation/text_injector.hpp"

namespace mirovane::dictation {

// The texts of the two result payloads (serialised JSON): a TranscriptionResult's text,
// and a PolishResult's text or a LegacyPolishResult's polished text. None when the
// payload reads as none of them.
std::optional<std::string> transcription_text(std::string_view payload);
std::optional<std::string> polish_text(std::string_view payload);

// Listener of "transcription-complete": creates the injector on the first result, then
// erases the previous result of the passage and types this one.
void transcription_listener(InjectorSlot& slot, std::string_view payload,
                            const TextInjector::KeyboardFactory& open_keyboard);

// Listener of "polish-result": replaces the passage's text when an injector exists.
void polish_listener(InjectorSlot& slot, std::string_view payload);

// Hands work to a thread where waiting does not matter (the caller's blocking pool).
using Discard = std::function<void(std::function<void()>)>;

// Ends the passage: the trailing space (its failure ignored), then the injector is
// discarded. The release calls it; so should the next press and the end of a streaming
// task, so that results arriving after a release are closed with their own space and a
// later dictation never erases them. Discarding the keyboard waits until its spare keys
// can be unbound safely: with `discard` that happens there, after the slot is unlocked,
// and this returns right after the space; without it, here.
void finish_injection(InjectorSlot& slot, const Discard& discard = {});

}  // namespace mirovane::dictation
