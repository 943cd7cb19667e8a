/*
 * Feeds chunks of equal samples to VadFilter and checks the verdict near the level where silence
 * turns into speech. The expected values fit a root mean square taken over a padded working length
 * and compared strictly with a limit. A table drives the parameterised test; two plain tests add a
 * NaN and an oversized chunk.
 */
#include "dictation/vad.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace mirovane::dictation {
namespace {

struct GateCase {
  const char* name;
  std::size_t count;
  float value;
  bool speech;
  float threshold = 0.5f;
};

class Gate : public testing::TestWithParam<GateCase> {};

TEST_P(Gate, JudgesTheLevelOverTheWorkingLength) {
  const auto& c = GetParam();
  const VadFilter vad(c.threshold);
  auto r = vad.process_chunk(std::vector<float>(c.count, c.value));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, c.speech);
}

// At threshold 0.5 the limit lies between 0.00249 and 0.00252: 1000 samples of 0.00252 over 1024
// give about 0.00249 and fail, while a full 1536 pass.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, Gate,
    testing::Values(GateCase{"Zeros", 1536, 0.0f, false}, GateCase{"Below", 1536, 0.002f, false},
                    GateCase{"Above", 1536, 0.003f, true}, GateCase{"JustAbove", 1536, 0.00252f, true},
                    GateCase{"Empty", 0, 0.0f, false},
                    // Averaged over 1024, not 1000.
                    GateCase{"ShortQuieter", 1000, 0.00252f, false}, GateCase{"ShortLoudEnough", 1000, 0.0026f, true},
                    // Averaged over 3076, not 1537.
                    GateCase{"LongQuieter", 1537, 0.003f, false}, GateCase{"LongLoudEnough", 1537, 0.004f, true},
                    GateCase{"FullLong", 3076, 0.003f, true}, GateCase{"Negative", 1536, -0.003f, true},
                    GateCase{"ZeroThresholdSilence", 1536, 0.0f, false, 0.0f},
                    GateCase{"ZeroThresholdAnySound", 1536, 1e-20f, true, 0.0f}),
    [](const auto& info) { return info.param.name; });

// A NaN spreads through a sum and compares false, so speech must mean "above the limit", not "not
// below it".
TEST(Gate, ANotANumberSampleIsNeverSpeech) {
  std::vector<float> chunk(1536, 0.5f);
  chunk[700] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(*VadFilter(0.5f).process_chunk(chunk));
}

TEST(Gate, LongerInputIsReadWithinBounds) {
  EXPECT_TRUE(*VadFilter(0.5f).process_chunk(std::vector<float>(5000, 0.01f)));
  EXPECT_FALSE(*VadFilter(0.5f).process_chunk(std::vector<float>(5000, 0.0f)));
}

}  // namespace
}  // namespace mirovane::dictation
