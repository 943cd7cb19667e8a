// Dictation results typed under X as the session driver types them: the shortcut Shift+A
// registered on the test's X server and held on its own keyboard device, the injector's
// keyboard steering clear of that chord, and the two result payloads the back end sends.
// Header-only, beside x11_rig.hpp, for the executables that link the dictation code.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "dictation/hotkey_commands.hpp"
#include "dictation/result_typing.hpp"
#include "dictation/text_injector.hpp"
#include "platform/ibus/keyboard.hpp"
#include "platform/x11/keyboard.hpp"
#include "platform/x11/shortcuts.hpp"
#include "support/environment.hpp"
#include "support/typing_passages.hpp"
#include "support/x11_rig.hpp"

namespace mirovane::test {

inline std::string transcription_payload(std::string_view text) {
  return nlohmann::json{{"language", nullptr}, {"language_probability", nullptr}, {"text", text},
                        {"type", "transcription"}}
      .dump();
}

inline std::string polish_payload(std::string_view text) {
  return nlohmann::json{{"polished_text", text}, {"segment_id", "final"}, {"type", "polish_result"}}.dump();
}

// The real keyboard the injector types with, avoiding `chords` when given, through the
// input-method route where the display has IBus running, as the program's.
inline dictation::TextInjector::KeyboardFactory x11_keyboard_factory(
    std::function<std::vector<platform::KeyChord>()> chords = {}) {
  return [chords = std::move(chords)]() -> Result<std::unique_ptr<platform::KeyboardSimulator>> {
    auto kb = platform::X11Keyboard::open();
    if (!kb) return tl::unexpected(kb.error());
    if (chords) (*kb)->avoid(chords);
    return platform::IbusKeyboard::route(std::move(*kb));
  };
}

// Shift+A as the dictation shortcut: a press counts, a release ends the passage and
// counts. With `drop_on_threads` the finished injectors are dropped on threads of their
// own, where the session driver's blocking pool drops them; else on the listener thread.
class ShortcutTyping {
 public:
  explicit ShortcutTyping(bool drop_on_threads = false) {
    dictation::Discard discard;
    if (drop_on_threads)
      discard = [this](std::function<void()> drop) {
        std::scoped_lock l(drops_m_);
        ++drops_handed_;
        drops_.emplace_back([this, drop = std::move(drop)] {
          ++drops_begun_;
          drop();
        });
      };
    auto shortcuts = platform::X11Shortcuts::start(dictation::hotkey_handler([this] { ++presses_; },
                                                                             [this, discard] {
                                                                               dictation::finish_injection(slot_, discard);
                                                                               ++releases_;
                                                                             }));
    if (!shortcuts) throw std::runtime_error("shortcuts: " + shortcuts.error().message);
    shortcuts_ = std::move(*shortcuts);
    if (auto r = shortcuts_->register_chord({platform::chord_modifier::kShift, "KeyA"}); !r)
      throw std::runtime_error("Shift+A: " + r.error().message);
    open_keyboard_ = x11_keyboard_factory([this] { return shortcuts_->registered(); });
    platform::IbusKeyboard::follow_user_engine();  // as the program does with its shortcuts
  }
  // The listener stops before the dropped injectors are waited for.
  ~ShortcutTyping() {
    shortcuts_.reset();
    for (auto& t : drops_) t.join();
  }
  ShortcutTyping(const ShortcutTyping&) = delete;
  ShortcutTyping& operator=(const ShortcutTyping&) = delete;

  dictation::InjectorSlot& slot() { return slot_; }
  int presses() const { return presses_; }
  int releases() const { return releases_; }

  // The person holds Shift+A; true once the shortcut has fired for it. The blocking pool
  // has a thread waiting when the injector is handed to it: a new thread may start late,
  // so the next dictation waits until the previous one's injector has begun to go.
  bool hold(PhysicalKeyboard& person) {
    if (!wait_until([&] { return drops_begun_ == drops_handed_; }, kPatience)) return false;
    person.down("LFSH");
    person.down("AC01");
    ++held_;
    return wait_until([&] { return presses_ == held_; }, kPatience);
  }
  // The person lets go; true once the release has been handled, its space typed.
  bool let_go(PhysicalKeyboard& person) {
    person.up("AC01");
    person.up("LFSH");
    ++let_go_;
    return wait_until([&] { return releases_ == let_go_; }, kPatience);
  }

  // One dictation of `passage` as a person makes it: the shortcut held, its first 80
  // characters typed as the partial, the polish replacing them, the shortcut let go. The
  // typing's time; none where the shortcut did not fire or end.
  std::optional<std::chrono::milliseconds> dictate(PhysicalKeyboard& person, const std::string& passage) {
    if (!hold(person)) return std::nullopt;
    const auto pressed = std::chrono::steady_clock::now();
    type_results(first_scalars(passage, 80), passage).join();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - pressed);
    if (!let_go(person)) return std::nullopt;
    return took;
  }

  // A partial result, then the polish replacing it, typed from another thread as the
  // session driver types them; `done` is set at the end.
  std::thread type_results(std::string partial, std::string polished, std::atomic<bool>* done = nullptr) {
    return std::thread([this, partial = std::move(partial), polished = std::move(polished), done] {
      dictation::transcription_listener(slot_, transcription_payload(partial), open_keyboard_);
      dictation::polish_listener(slot_, polish_payload(polished));
      if (done) *done = true;
    });
  }
  // The partial result alone, typed from another thread; `done` is set at its end.
  std::thread type_partial(std::string partial, std::atomic<bool>* done = nullptr) {
    return std::thread([this, partial = std::move(partial), done] {
      dictation::transcription_listener(slot_, transcription_payload(partial), open_keyboard_);
      if (done) *done = true;
    });
  }
  // The polish replacing it, typed here.
  void type_polish(const std::string& polished) { dictation::polish_listener(slot_, polish_payload(polished)); }

 private:
  dictation::InjectorSlot slot_;
  std::mutex drops_m_;
  std::vector<std::thread> drops_;
  std::atomic<int> drops_handed_{0}, drops_begun_{0};
  std::atomic<int> presses_{0}, releases_{0};
  int held_ = 0, let_go_ = 0;
  std::unique_ptr<platform::X11Shortcuts> shortcuts_;
  dictation::TextInjector::KeyboardFactory open_keyboard_;
};

}  // namespace mirovane::test
