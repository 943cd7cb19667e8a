/*
 * Builds WAV files in memory to check which ones decode_wav accepts and what it reads from them,
 * then checks how convert_clip changes channels and rate. The decoding tests share one builder
 * that can also produce odd headers. The conversion tests start from a clip made by hand, so they
 * do not depend on the decoder.
 */
#include "platform/audio_output.hpp"

#include <gtest/gtest.h>

namespace mirovane::platform {
namespace {

// Writes a 44-byte header and then the samples, always 16 bits wide whatever `bits` claims. An
// override of 0 means the true data size. The RIFF size is left at 0, so the decoder must not rely
// on it.
std::vector<std::uint8_t> wav(std::uint16_t encoding, std::uint16_t channels, std::uint16_t bits,
                              std::vector<std::int16_t> samples, std::uint32_t data_size_override = 0,
                              bool junk_chunk = false) {
  std::vector<std::uint8_t> b;
  auto put32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(v >> (8 * i))); };
  auto put16 = [&](std::uint16_t v) { b.push_back(std::uint8_t(v)); b.push_back(std::uint8_t(v >> 8)); };
  auto tag = [&](const char* t) { for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(t[i])); };
  tag("RIFF"); put32(0); tag("WAVE");
  tag("fmt "); put32(16); put16(encoding); put16(channels); put32(16000); put32(16000 * 2u * channels);
  put16(std::uint16_t(2 * channels)); put16(bits);
  // The chunk says 3 bytes but takes 4, as RIFF pads to an even length; a reader that skips only 3
  // would miss the data tag by one byte.
  if (junk_chunk) { tag("LIST"); put32(3); put16(0x0201); put16(0x0003); }  // odd size, padded
  tag("data"); put32(data_size_override ? data_size_override : std::uint32_t(samples.size() * 2));
  for (auto s : samples) put16(std::uint16_t(s));
  return b;
}

TEST(DecodeWav, ReadsSixteenBitPcm) {
  auto clip = decode_wav(wav(1, 2, 16, {1, -2, 300, -32768}, 0, true));
  ASSERT_TRUE(clip) << clip.error().message;
  EXPECT_EQ(clip->sample_rate, 16000u);
  EXPECT_EQ(clip->channels, 2);
  EXPECT_EQ(clip->samples, (std::vector<std::int16_t>{1, -2, 300, -32768}));
  // A data size beyond the bytes given keeps the whole frames present.
  auto cut = decode_wav(wav(1, 2, 16, {1, 2, 3}, 4000));
  // Three samples are 6 bytes and a stereo frame takes 4, so one frame is whole and the lone 3 is
  // dropped.
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->samples, (std::vector<std::int16_t>{1, 2}));
}

TEST(DecodeWav, RefusesWhatItCannotPlay) {
  // As long as a full header, so the length alone cannot be the reason for refusing it.
  std::vector<std::uint8_t> not_riff(44, 0);
  auto no_data = wav(1, 1, 16, {});
  // The RIFF header takes 12 bytes and the format chunk 24, so cutting at 36 removes the data
  // chunk's own header too.
  no_data.resize(36);
  for (const auto& bytes : {not_riff, wav(3, 1, 32, {0, 0}), wav(1, 1, 8, {0}), wav(1, 0, 16, {0}), no_data,
                            std::vector<std::uint8_t>{}})
    EXPECT_FALSE(decode_wav(bytes));
}

TEST(ConvertClip, MapsChannelsAndRate) {
  PcmClip mono{16000, 1, {0, 100, 200, 300}};
  auto same = convert_clip(mono, 1, 16000);
  EXPECT_EQ(same.samples, mono.samples);
  auto stereo = convert_clip(mono, 2, 16000);
  EXPECT_EQ(stereo.samples, (std::vector<std::int16_t>{0, 0, 100, 100, 200, 200, 300, 300}));
  // Doubling the rate puts output frame i at source position i / 2: frame 1 is halfway between 0
  // and 100, giving 50. Frame 7 falls at 3.5, past the last sample, and repeats 300.
  auto fast = convert_clip(mono, 1, 32000);
  EXPECT_EQ(fast.sample_rate, 32000u);
  EXPECT_EQ(fast.samples, (std::vector<std::int16_t>{0, 50, 100, 150, 200, 250, 300, 300}));
}

}  // namespace
}  // namespace mirovane::platform
