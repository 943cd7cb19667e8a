#include "platform/resampler.hpp"

#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

namespace mirovane::platform {
namespace {

constexpr std::size_t kOut = 1536;

struct BlockCase {
  std::uint32_t rate;
  std::size_t block_in, block_out;
  // One period of the per-call input counts, repeating.
  std::vector<std::size_t> pattern;
};

std::vector<std::size_t> repeat(std::size_t value, std::size_t times, std::vector<std::size_t> tail = {}) {
  std::vector<std::size_t> v(times, value);
  v.insert(v.end(), tail.begin(), tail.end());
  return v;
}

class BlockArithmetic : public testing::TestWithParam<BlockCase> {};

TEST_P(BlockArithmetic, ConsumesWholeBlocksAndAlwaysDelivers1536) {
  const auto& c = GetParam();
  auto r = Resampler::create(c.rate, 16000, kOut);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->block_in(), c.block_in);
  EXPECT_EQ(r->block_out(), c.block_out);

  std::vector<float> out(kOut, -7.0f);
  std::size_t consumed = 0;
  const std::size_t calls = 3 * c.pattern.size();
  for (std::size_t i = 0; i < calls; ++i) {
    const std::size_t n = r->input_frames_next();
    ASSERT_EQ(n, c.pattern[i % c.pattern.size()]) << "call " << i << " at " << c.rate << " Hz";
    std::vector<float> in(n, 0.25f);
    ASSERT_TRUE(r->process(in, out)) << "call " << i;
    consumed += n;
  }
  // Input and output durations agree exactly over whole patterns.
  EXPECT_EQ(consumed * 16000, calls * kOut * std::size_t{c.rate});
}

INSTANTIATE_TEST_SUITE_P(
    DeviceRates, BlockArithmetic,
    testing::Values(BlockCase{48000, 4608, 1536, {4608}}, BlockCase{44100, 4410, 1600, repeat(4410, 24, {0})},
                    BlockCase{32000, 3072, 1536, {3072}}, BlockCase{22050, 2205, 1600, repeat(2205, 24, {0})},
                    BlockCase{8000, 768, 1536, {768}},
                    // g = 25: blocks of 1920 out of 1323 in; 4 calls use 5 blocks.
                    BlockCase{11025, 1323, 1920, {1323, 1323, 1323, 1323, 0}}),
    [](const auto& info) { return std::to_string(info.param.rate); });

TEST(Resampler, RefusesRatesItCannotServe) {
  struct Case { std::uint32_t in, out; std::size_t frames; std::string_view text; };
  for (const auto& c : {Case{0, 16000, kOut, "Invalid input sample rate: 0 Hz"},
                        Case{48000, 0, kOut, "Invalid output sample rate: 0 Hz"},
                        Case{999, 16000, kOut, "Unsupported input sample rate: 999 Hz"},
                        Case{4'000'000'000u, 16000, kOut, "Unsupported input sample rate: 4000000000 Hz"},
                        Case{48000, 16000, 0, "Invalid resampler output size: 0 frames"}}) {
    auto r = Resampler::create(c.in, c.out, c.frames);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().message.find(c.text), std::string::npos) << r.error().message;
  }
  // The edges of the range are served, and a prime rate with its huge blocks too.
  for (std::uint32_t rate : {Resampler::kMinRate, Resampler::kMaxRate, 96001u})
    EXPECT_TRUE(Resampler::create(rate, 16000, kOut)) << rate;
}

TEST(Resampler, RefusesWrongInputAndOutputSizes) {
  auto r = Resampler::create(48000, 16000, kOut);
  ASSERT_TRUE(r);
  std::vector<float> out(kOut);
  EXPECT_FALSE(r->process(std::vector<float>(4607), out));
  std::vector<float> small(kOut - 1);
  EXPECT_FALSE(r->process(std::vector<float>(4608), small));
  // A refused call changes nothing.
  EXPECT_EQ(r->input_frames_next(), 4608u);
  EXPECT_TRUE(r->process(std::vector<float>(4608), out));
}

// Runs `calls` calls over a sine of `hz` at `rate`, answering the output after the
// first call (the filter's start-up).
std::vector<float> resample_sine(std::uint32_t rate, double hz, double amplitude, int calls) {
  auto r = Resampler::create(rate, 16000, kOut);
  EXPECT_TRUE(r);
  std::vector<float> result;
  std::size_t t = 0;
  for (int i = 0; i < calls; ++i) {
    std::vector<float> in(r->input_frames_next());
    for (auto& v : in) v = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * double(t++) / rate));
    std::vector<float> out(kOut);
    EXPECT_TRUE(r->process(in, out));
    if (i > 0) result.insert(result.end(), out.begin(), out.end());
  }
  return result;
}

double rms(const std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += double(x) * x;
  return std::sqrt(s / double(v.size()));
}

double frequency(const std::vector<float>& v, double rate) {
  std::size_t first = 0, last = 0, crossings = 0;
  for (std::size_t i = 1; i < v.size(); ++i) {
    if (v[i - 1] < 0 && v[i] >= 0) {
      if (crossings++ == 0) first = i;
      last = i;
    }
  }
  return double(crossings - 1) * rate / double(last - first);
}

TEST(Resampler, KeepsFrequencyAndLevelOfASine) {
  for (std::uint32_t rate : {48000u, 44100u, 8000u}) {
    auto out = resample_sine(rate, 1000.0, 0.5, 30);
    EXPECT_NEAR(frequency(out, 16000), 1000.0, 1.0) << rate;
    EXPECT_NEAR(rms(out), 0.5 / std::sqrt(2.0), 0.01) << rate;
  }
}

TEST(Resampler, FiltersWhatWouldFoldBackBelowEightKilohertz) {
  // 12 kHz at 48 kHz would alias to 4 kHz if samples were merely dropped.
  auto out = resample_sine(48000, 12000.0, 0.5, 30);
  EXPECT_LT(rms(out), 0.01);
}

// The speech band passes flat and what would fold back into it is gone, for the whole
// multiples (our own decimator) and the other rates (the general converter) alike.
class Tolerances : public testing::TestWithParam<std::uint32_t> {};

TEST_P(Tolerances, FlatToSixKilohertzAndNoAliasIntoTheSpeechBand) {
  const std::uint32_t rate = GetParam();
  auto db = [](double level, double reference) { return 20 * std::log10(level / reference + 1e-12); };
  const double full = 0.5 / std::sqrt(2.0);
  for (double hz : {300.0, 1000.0, 3400.0, 6000.0})
    EXPECT_NEAR(db(rms(resample_sine(rate, hz, 0.5, 20)), full), 0.0, 0.1) << hz << " Hz at " << rate;
  // 10 kHz would land on 6 kHz, 12 kHz on 4 kHz.
  for (double hz : {10000.0, 12000.0})
    if (hz < rate / 2.0) EXPECT_LT(db(rms(resample_sine(rate, hz, 0.5, 20)), full), -70.0) << hz << " Hz at " << rate;
}

INSTANTIATE_TEST_SUITE_P(DeviceRates, Tolerances, testing::Values(48000u, 32000u, 96000u, 44100u, 22050u),
                         [](const auto& info) { return std::to_string(info.param); });

TEST(Resampler, WholeMultiplesRunOnWithoutSeamsBetweenCalls) {
  // A 1 kHz sine comes out as the same sine, only delayed by the filter's half length
  // (89 / 2 input frames): any slip or jump at a call boundary would show here.
  auto r = Resampler::create(48000, 16000, kOut);
  ASSERT_TRUE(r);
  const double delay = 44.5 / 48000.0;
  std::size_t t = 0, at = 0;
  double worst = 0;
  for (int call = 0; call < 10; ++call) {
    std::vector<float> in(r->input_frames_next()), out(kOut);
    for (auto& v : in) v = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000.0 * double(t++) / 48000.0));
    ASSERT_TRUE(r->process(in, out));
    for (float v : out) {
      const double when = (double(at++) * 3 + 2) / 48000.0 - delay;  // an output stands for the last of its frames
      if (call > 0) worst = std::max(worst, std::abs(double(v) - 0.5 * std::sin(2 * std::numbers::pi * 1000.0 * when)));
    }
  }
  EXPECT_LT(worst, 1e-3);
}

}  // namespace
}  // namespace mirovane::platform
