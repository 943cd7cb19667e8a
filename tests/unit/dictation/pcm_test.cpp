/*
 * Pins how float samples become 16-bit PCM: scaled, cut toward zero, clamped to the range, then
 * written low byte first.
 */
#include "dictation/pcm.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace mirovane::dictation {
namespace {

TEST(Pcm16, ScalesBy32767ClampsAndTruncates) {
  struct Case { float in; std::int16_t out; };
  // The factor is 32767 on both sides, so -1.0 gives -32767 and only input below that, such as
  // -1.5, reaches -32768. For 0.5 the product 16383.5 is cut to 16383.
  for (const auto& c : {Case{1.0f, 32767}, Case{-1.0f, -32767}, Case{0.5f, 16383}, Case{-0.5f, -16383},
                        Case{1.5f, 32767}, Case{-1.5f, -32768}, Case{0.0f, 0}, Case{-0.0f, 0},
                        Case{std::numeric_limits<float>::quiet_NaN(), 0},
                        Case{std::numeric_limits<float>::infinity(), 32767},
                        Case{-std::numeric_limits<float>::infinity(), -32768},
                        Case{0.99999f, 32766}, Case{-0.00003f, 0}})
    EXPECT_EQ(pcm16_sample(c.in), c.out) << c.in;
}

TEST(Pcm16, WritesLittleEndianTwoBytesPerSample) {
  const std::vector<float> samples{1.0f, -1.0f, 0.0f, -1.5f};
  EXPECT_EQ(encode_pcm16le(samples), (std::vector<std::uint8_t>{0xff, 0x7f, 0x01, 0x80, 0x00, 0x00, 0x00, 0x80}));
  EXPECT_EQ(encode_pcm16le(std::vector<float>(1536, 0.1f)).size(), 3072u);
}

}  // namespace
}  // namespace mirovane::dictation
