// The pace of typing under a private Xvfb, through the real injector and keyboard: plain
// text the layout has, and mixed passages of about 250 scalars that need more spare-key
// characters than the spare keys hold at once, so each pays the settle wait before keys
// used in it are rebound.
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <string>

#include "dictation/text_injector.hpp"
#include "platform/x11/keyboard.hpp"
#include "support/environment.hpp"
#include "support/x11_rig.hpp"

namespace {
using namespace mirovane;

const std::string kPlain =
    "The quick brown fox jumps over the lazy dog while five boxing wizards jump quickly; pack my box with five "
    "dozen liquor jugs, and how vexingly quick daft zebras jump. Sphinx of black quartz, judge my vow! The five "
    "boxing wizards jump quickly again.";

// Each of 250 scalars, with more than 100 distinct characters outside the us layout.
const std::string kMixed[] = {
    "Καλημέρα, φίλε μου! Ψάχνω ζεστό τσάι. שלום וברכה לכולם. مرحبا بكم في القاهرة. नमस्ते, आप कैसे हैं? "
    "안녕하세요, 반갑습니다. 「ありがとう」と東京で言った。 “Quotes” and ‘single’ — dash – end… e\u0301 n\u0303 "
    "o\u0308 👨\u200d👩\u200d👧\u200d👦 👍🏽 🇫🇷 🇯🇵 ★ ♫ ∑ √ ∞ ≠ ≈ © ® ™ § ¶ ° ±\nThe lazy dog.",
    "Привет, мир! Ёлки-палки, щука и ёж. Ελλάδα και Κύπρος. ברוכים הבאים לירושלים. السلام عليكم ورحمة. "
    "धन्यवाद, मित्र! 서울에서 만나요. 「さようなら」、大阪と京都。 «Guillemets» „Anführung“ ‹x› · • ‰ ← → ↑ ↓ ⇒ ∀ "
    "∃ ∈ ∧ ∨ ¬ µ Ω ℃ ½ ¾ ✓ ✗ a\u0300 i\u0302 u\u0323 🧑🏿\u200d💻 👩\u200d❤\ufe0f\u200d👨 🏳\ufe0f\u200d🌈 🇺🇦 "
    "🇧🇷\nPack my box.",
};

struct Desk {
  test::Xvfb xvfb;
  test::ReceiverWindow receiver;
};

dictation::TextInjector injector() {
  auto kb = platform::X11Keyboard::open();
  if (!kb) throw std::runtime_error(kb.error().message);
  return dictation::TextInjector(std::move(*kb));
}

// Types `text`, answering how long typing took; then waits, untimed, for the receiver.
std::optional<double> type_once(benchmark::State& state, Desk& desk, dictation::TextInjector& typing,
                                const std::string& text) {
  desk.receiver.clear();
  auto started = std::chrono::steady_clock::now();
  auto r = typing.type_text_paced(text);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  if (!r) return state.SkipWithError(r.error().message.c_str()), std::nullopt;
  if (desk.receiver.arrived() != text) return state.SkipWithError("the receiver got other text"), std::nullopt;
  return took.count();
}

void type_and_check(benchmark::State& state, Desk& desk, dictation::TextInjector& typing, const std::string& text) {
  if (auto took = type_once(state, desk, typing, text)) state.SetIterationTime(*took);
}

void PlainText(benchmark::State& state) {
  Desk desk;
  auto typing = injector();
  for (auto _ : state) type_and_check(state, desk, typing, kPlain);
  state.counters["scalars"] = static_cast<double>(dictation::count_scalars(kPlain));
}
BENCHMARK(PlainText)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// The same passage again: the characters of its end are still bound, those of its start
// are rebound once settled.
void MixedPassageAgain(benchmark::State& state) {
  Desk desk;
  auto typing = injector();
  if (!type_once(state, desk, typing, kMixed[0])) return;
  for (auto _ : state) type_and_check(state, desk, typing, kMixed[0]);
  state.counters["scalars"] = static_cast<double>(dictation::count_scalars(kMixed[0]));
}
BENCHMARK(MixedPassageAgain)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// Passages in turn whose characters are all new: keys bound for the previous one are
// rebound once settled, and each passage needs more characters than the spare keys hold.
void MixedPassageNew(benchmark::State& state) {
  Desk desk;
  auto typing = injector();
  std::size_t i = 0;
  for (auto _ : state) type_and_check(state, desk, typing, kMixed[i++ % 2]);
  state.counters["scalars"] = static_cast<double>(dictation::count_scalars(kMixed[0]));
}
BENCHMARK(MixedPassageNew)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(4);

}  // namespace

BENCHMARK_MAIN();
