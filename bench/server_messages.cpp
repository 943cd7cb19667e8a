// Reading one server text into its event runs between audio frames, on the thread that
// paces them: it must stay far below a frame's 96 ms even for long passages.
#include <benchmark/benchmark.h>

#include <string>

#include "dictation/server_messages.hpp"

namespace {
using mirovane::dictation::event_for_server_text;

std::string passage(std::size_t words) {
  std::string text;
  for (std::size_t i = 0; i < words; ++i) text += "word ";
  return text;
}

void Transcription(benchmark::State& state) {
  std::string msg = R"({"type":"transcription","text":")" + passage(static_cast<std::size_t>(state.range(0))) +
                    R"(","language":"en","language_probability":0.97})";
  for (auto _ : state) benchmark::DoNotOptimize(event_for_server_text(msg));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * msg.size()));
}
BENCHMARK(Transcription)->Arg(10)->Arg(1000);

// The last record in the reading order: every reader before it is tried first.
void LimitExceeded(benchmark::State& state) {
  std::string msg = R"({"type":"usage_limit_exceeded","message":"Weekly limit reached","words_used":2001,"words_limit":2000})";
  for (auto _ : state) benchmark::DoNotOptimize(event_for_server_text(msg));
}
BENCHMARK(LimitExceeded);

}  // namespace

BENCHMARK_MAIN();
