/*
 * Types a passage with simulated keys and, when newer text replaces it, first erases it with
 * Backspaces. The object records how many characters are on screen and which windows received
 * them, and updates this after each burst, so a burst that breaks off still leaves a true count.
 * It erases only while the focus and the user's own keys give no sign that the cursor has left the
 * passage; otherwise it forgets the passage and types the new text as a fresh one. The trailing
 * space ends a passage, and the next starts from zero.
 */
#include "dictation/text_injector.hpp"

#include <algorithm>
#include <memory>
#include <thread>

#include "platform/log.hpp"

namespace mirovane::dictation {
namespace {

const log::Logger injector_log{"mirovane_client_lib::injector"};

void pause_for(const TextInjector::Sleep& sleep, std::chrono::milliseconds gap) {
  if (sleep)
    sleep(gap);
  else
    std::this_thread::sleep_for(gap);
}

// The byte length of the first `n` scalars of `s`.
std::size_t prefix_bytes(std::string_view s, std::size_t n) {
  // Each round takes a lead byte and its continuation bytes, so a character is never split: for
  // "aé" and n = 2 the result is 3. A text with fewer than n scalars gives its whole length.
  std::size_t i = 0;
  while (i < s.size() && n > 0) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    --n;
  }
  return i;
}

}  // namespace

// Continuation bytes have the form 10xxxxxx and are not counted, so the two bytes C3 A9 of "é"
// count as one.
std::size_t count_scalars(std::string_view utf8) {
  return static_cast<std::size_t>(
      std::count_if(utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Control characters would act as keys or leave nothing on screen, and the number of Backspaces
// later relies on each counted scalar being one typed character.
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
        // Skips the second byte as well, which would otherwise remain as a stray continuation
        // byte.
        ++i;
        continue;
      }
    }
    out += static_cast<char>(c);
  }
  return out;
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

// The text is filtered before it is counted, so the result is the length of the new text as typed,
// without the characters erased.
Result<std::size_t> TextInjector::erase_and_type(std::string_view what, std::string_view text) {
  const std::string typable = typable_text(text);
  const std::size_t count = count_scalars(typable);
  injector_log.info("[inject] {}: {} chars, {} backspaces", what, count, typed_chars_);
  // One stop check covers both halves, so a stop requested during the erasing also prevents the
  // typing.
  const auto check = platform::StopCheck::from_now(stop_);
  keyboard_->watch(check);
  if (auto erased = erase(check); !erased) return tl::unexpected(erased.error());
  if (auto typed = type_paced(typable, check); !typed) return tl::unexpected(typed.error());
  return count;
}

Result<void> TextInjector::erase(const platform::StopCheck& check) {
  if (typed_chars_ == 0) return {};
  // Backspaces go wherever the focus is: only into the window that received every
  // character of the passage, never into text the user wrote there or moved on to.
  if (auto now = keyboard_->focused_window()) {
    // A delivery whose window is unknown counts as elsewhere too. If the focused window itself
    // cannot be told, this test is skipped and only the one for foreign keys remains.
    auto elsewhere = [&](const platform::Delivery& d) { return d.window != now; };
    if (std::any_of(delivered_.begin(), delivered_.end(), elsewhere)) {
      const bool one_window = std::all_of(delivered_.begin(), delivered_.end(), [&](const platform::Delivery& d) {
        return d.window && d.window == delivered_.front().window;
      });
      if (one_window)
        injector_log.info("[inject] focus moved since the passage was typed; not erasing its {} characters",
                          typed_chars_);
      else
        injector_log.info("[inject] the passage's {} characters went to more than one window; not erasing them",
                          typed_chars_);
      // The old characters stay on screen; with the count at zero, the text that follows starts a
      // new passage at the present focus.
      forget_passage();
      return {};
    }
  }
  // Keys the user pressed meanwhile may have written text or moved the cursor there: the
  // Backspaces would erase the user's own, not the passage.
  if (keyboard_->foreign_keys() != foreign_at_start_) {
    injector_log.info("[inject] keys were pressed on the user's keyboard since the passage began; not erasing its {} "
                      "characters",
                      typed_chars_);
    forget_passage();
    return {};
  }
  bool first = true;
  while (typed_chars_ > 0) {
    if (!first) pause();
    first = false;
    if (check.requested()) return tl::unexpected(platform::typing_stopped());
    // With a burst of 8, for example, 20 characters go in steps of 8, 8 and 4, with a pause and a
    // stop test between them.
    auto out = keyboard_->press_backspace(std::min(pace_.burst, typed_chars_));
    // Recorded before the error is looked at, so the next attempt erases only what is left.
    erased(out.done);
    if (out.error) return tl::unexpected(*out.error);
  }
  return {};
}

void TextInjector::forget_passage() {
  typed_chars_ = 0;
  delivered_.clear();
}

void TextInjector::erased(std::size_t count) {
  typed_chars_ -= std::min(count, typed_chars_);
  // Backspaces remove the newest characters first, so the count comes off the end of the list:
  // with deliveries of 5 and 3, erasing 4 drops the last and leaves 4 in the first.
  while (count > 0 && !delivered_.empty()) {
    auto& last = delivered_.back();
    const std::size_t n = std::min(count, last.count);
    last.count -= n;
    count -= n;
    if (last.count == 0) delivered_.pop_back();
  }
}

void TextInjector::typed(const platform::KeyOutcome& out) {
  typed_chars_ += out.done;  // what is on screen, even when the burst broke off
  // A simulator that cannot tell where its keys went: the window focused when the
  // passage began.
  std::vector<platform::Delivery> went_to = out.went_to;
  if (went_to.empty() && out.done > 0) went_to.push_back({typed_into_, out.done});
  for (const auto& d : went_to) {
    if (d.count == 0) continue;
    // Neighbouring deliveries to one window are merged, while the order of typing is kept because
    // erased() works backwards through it.
    if (!delivered_.empty() && delivered_.back().window == d.window)
      delivered_.back().count += d.count;
    else
      delivered_.push_back(d);
  }
}

// Types the text as given: the control character filter is applied in erase_and_type, not here.
Result<void> TextInjector::type_text_paced(std::string_view text) {
  const auto check = platform::StopCheck::from_now(stop_);
  keyboard_->watch(check);
  return type_paced(text, check);
}

Result<void> TextInjector::type_paced(std::string_view text, const platform::StopCheck& check) {
  if (text.empty()) return {};
  // Nothing on screen means a new passage: its window and the count of foreign keys are taken now,
  // as the baseline for erase(). Text added to a passage keeps the first baseline.
  if (typed_chars_ == 0) {
    forget_passage();
    typed_into_ = keyboard_->focused_window();
    foreign_at_start_ = keyboard_->foreign_keys();
  }
  keyboard_->expect_text(text);
  bool first = true;
  while (!text.empty()) {
    if (!first) pause();
    first = false;
    if (check.requested()) return tl::unexpected(platform::typing_stopped());
    // The burst counts scalars, not bytes, and must be at least 1 or the loop would not advance.
    std::size_t bytes = prefix_bytes(text, pace_.burst);
    auto out = keyboard_->type_text(text.substr(0, bytes));
    typed(out);
    if (out.error) return tl::unexpected(*out.error);
    text.remove_prefix(bytes);
  }
  return {};
}

// Takes the latest delivery with a known window and falls back to the window focused when the
// passage began.
std::optional<std::uint64_t> TextInjector::passage_window() const {
  for (auto d = delivered_.rbegin(); d != delivered_.rend(); ++d)
    if (d->window) return d->window;
  return typed_into_;
}

Result<void> TextInjector::finalize() {
  // The space ends the passage where it was typed; in a window the user has moved on to it
  // would only stand before their own text.
  if (auto went_to = passage_window()) {
    if (auto now = keyboard_->focused_window(); now && now != went_to) {
      injector_log.info("[inject] finalize: the focus left the passage's window; no trailing space");
      forget_passage();
      return {};
    }
  }
  injector_log.info("[inject] finalize: 1 char (trailing space), 0 backspaces");
  keyboard_->watch(platform::StopCheck::from_now(stop_));
  auto out = keyboard_->type_text(" ");
  // After an error the passage stays on record, without the space, so it can still be replaced or
  // finalized again.
  if (out.error) return tl::unexpected(*out.error);
  forget_passage();
  return {};
}

void TextInjector::close() { keyboard_->hand_over(); }

}  // namespace mirovane::dictation
