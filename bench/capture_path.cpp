// CPU cost of the capture path per second of 48 kHz audio: resampling to 16 kHz, the
// voice gate and the 16-bit frame encoding, against a plain copy of the same samples.
// The budget is 1 ms of CPU per second of audio on one core.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <map>
#include <numbers>

#include "dictation/audio_capture.hpp"
#include "dictation/pcm.hpp"
#include "dictation/vad.hpp"
#include "platform/resampler.hpp"

namespace {
using namespace mirovane;

constexpr std::uint32_t kDeviceRate = 48000;
constexpr std::size_t kBlockIn = 4608;  // one chunk's worth of device frames
constexpr double kChunkSeconds = 0.096;

std::vector<float> speechlike(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = double(i) / kDeviceRate;
    v[i] = float(0.2 * std::sin(2 * std::numbers::pi * 220 * t) + 0.05 * std::sin(2 * std::numbers::pi * 3100 * t));
  }
  return v;
}

void CapturePath(benchmark::State& state) {
  auto resampler = platform::Resampler::create(kDeviceRate, dictation::kChunkRate, dictation::kChunkSamples);
  if (!resampler) {
    state.SkipWithError(resampler.error().message.c_str());
    return;
  }
  const dictation::VadFilter vad(0.5f);
  const auto input = speechlike(kBlockIn);
  std::vector<float> chunk(dictation::kChunkSamples);
  std::vector<std::uint8_t> frame(2 * dictation::kChunkSamples);
  for (auto _ : state) {
    (void)resampler->process(input, chunk);
    auto speech = vad.process_chunk(chunk);
    if (speech && *speech) dictation::encode_pcm16le(chunk, frame);
    benchmark::DoNotOptimize(frame.data());
    benchmark::ClobberMemory();
  }
  state.counters["audio_s"] = benchmark::Counter(kChunkSeconds, benchmark::Counter::kIsIterationInvariant);
}
BENCHMARK(CapturePath);

void PlainCopy(benchmark::State& state) {
  const auto input = speechlike(kBlockIn);
  std::vector<float> copy(kBlockIn);
  for (auto _ : state) {
    std::memcpy(copy.data(), input.data(), kBlockIn * sizeof(float));
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.counters["audio_s"] = benchmark::Counter(kChunkSeconds, benchmark::Counter::kIsIterationInvariant);
}
BENCHMARK(PlainCopy);

// Keeps each benchmark's CPU time per chunk to print the budget line at the end.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred)
        cpu_ns[r.run_name.function_name] = r.GetAdjustedCPUTime() * 1e9 /
                                           benchmark::GetTimeUnitMultiplier(r.time_unit);
  }
  std::map<std::string, double> cpu_ns;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (reporter.cpu_ns.count("CapturePath") && reporter.cpu_ns.count("PlainCopy")) {
    const double path_ms = reporter.cpu_ns["CapturePath"] / kChunkSeconds / 1e6;
    const double copy_ms = reporter.cpu_ns["PlainCopy"] / kChunkSeconds / 1e6;
    std::printf("capture path: %.3f ms CPU per second of audio (budget 1 ms): %s\n", path_ms,
                path_ms < 1.0 ? "within budget" : "OVER BUDGET");
    std::printf("plain copy:   %.4f ms CPU per second of audio; capture path / copy = %.0f\n", copy_ms,
                path_ms / copy_ms);
  }
  return 0;
}
