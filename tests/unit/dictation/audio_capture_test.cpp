/*
 * Drives the capture path without a sound device: samples go straight into process_callback, which
 * collects them in a locked state, resamples them if the device rate is not 16 kHz, and sends
 * chunks of kChunkSamples through a bounded channel. Most inputs count upwards, so the first value
 * of a chunk shows where in the stream it was cut. The mono conversions and the error callback are
 * tested separately, as plain calls.
 */
#include "dictation/audio_capture.hpp"

#include <numeric>

#include <gtest/gtest.h>

#include "platform/log.hpp"

namespace mirovane::dictation {
namespace {

// Holds the state and both channel ends for one simulated device. The sample counter runs on
// across periods, so gaps, repeats and reordering show up as wrong values.
struct Pipeline {
  explicit Pipeline(std::uint32_t rate, std::size_t capacity = 1000) {
    auto st = make_capture_state(rate);
    EXPECT_TRUE(st) << st.error().message;
    state = std::make_unique<Locked<CaptureState>>(std::move(*st));
    auto [t, r] = channel<AudioChunk>(capacity);
    tx = std::move(t);
    rx = std::move(r);
  }
  // Feeds one period of mono samples counting up from `next`.
  void period(std::size_t n) {
    std::vector<float> s(n);
    // The counter stays far below 2^24 in these tests, so each value is exact as a float.
    for (auto& v : s) v = static_cast<float>(next++);
    process_callback(s, *state, tx);
  }
  // Empties the channel without waiting and keeps the order of arrival; a second call returns only
  // chunks sent since the first.
  std::vector<AudioChunk> take() {
    std::vector<AudioChunk> out;
    std::optional<AudioChunk> c;
    while (rx.try_recv(c) == RecvStatus::Item) out.push_back(std::move(*c));
    return out;
  }
  std::size_t pending() { return state->lock()->pending_samples.size(); }

  std::unique_ptr<Locked<CaptureState>> state;
  Sender<AudioChunk> tx;
  Receiver<AudioChunk> rx;
  std::size_t next = 0;
};

TEST(CaptureChunks, SixteenKilohertzPassesThroughInExactChunks) {
  Pipeline p(16000);
  EXPECT_FALSE(p.state->lock()->resampler);
  p.period(1000);
  EXPECT_TRUE(p.take().empty());
  p.period(1000);
  auto chunks = p.take();
  ASSERT_EQ(chunks.size(), 1u);
  // Two periods give 2000 samples, and one chunk of 1536 leaves 464 for the next callback.
  EXPECT_EQ(p.pending(), 464u);
  std::vector<float> expected(kChunkSamples);
  std::iota(expected.begin(), expected.end(), 0.0f);
  EXPECT_EQ(chunks[0], expected);
  // A large period makes several chunks at once, in order, all of 1536.
  p.period(5000);
  chunks = p.take();
  ASSERT_EQ(chunks.size(), 3u);  // 464 + 5000 samples
  // 464 + 5000 = 5464 samples make three chunks (4608) and leave 856.
  EXPECT_EQ(p.pending(), 856u);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    ASSERT_EQ(chunks[i].size(), kChunkSamples);
    EXPECT_EQ(chunks[i][0], float(kChunkSamples * (i + 1)));
  }
}

// The waiting count is in device samples, before resampling. At 48000 Hz, four periods of 1024
// give 4096, short of the 4608 (3 x 1536) that one chunk needs; the fifth makes 5120 and leaves
// 512. At 8000 Hz, 768 samples suffice, so 1000 leave 232.
struct RateCase {
  std::uint32_t rate;
  std::size_t period;
  std::size_t periods_before_first;  // periods that leave no chunk
  std::size_t left_after_first;      // device samples waiting after the first chunk
};

class ResampledChunks : public testing::TestWithParam<RateCase> {};

TEST_P(ResampledChunks, FirstChunkLeavesWhenABlockIsComplete) {
  const auto& c = GetParam();
  Pipeline p(c.rate);
  for (std::size_t i = 0; i < c.periods_before_first; ++i) p.period(c.period);
  EXPECT_TRUE(p.take().empty());
  p.period(c.period);
  auto chunks = p.take();
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].size(), kChunkSamples);
  EXPECT_EQ(p.pending(), c.left_after_first);
}

INSTANTIATE_TEST_SUITE_P(Rates, ResampledChunks,
                         testing::Values(RateCase{48000, 1024, 4, 512}, RateCase{32000, 1000, 3, 928},
                                         RateCase{8000, 500, 1, 232}),
                         [](const auto& info) { return std::to_string(info.param.rate); });

// Ten periods of 441 form a block of 4410 samples, which becomes 1600 at 16 kHz. After 23 blocks
// there are 36800 samples: 23 chunks and 1472 left over. The 24th block brings that to 3072,
// exactly two chunks, so 24 x 1600 = 25 x 1536.
TEST(CaptureChunks, At44100TwentyFourBlocksMakeTwentyFiveChunks) {
  Pipeline p(44100);
  for (int i = 0; i < 24 * 10 - 1; ++i) p.period(441);
  EXPECT_EQ(p.take().size(), 23u);
  p.period(441);  // completes the 24th block; the 25th chunk needs no input
  auto chunks = p.take();
  EXPECT_EQ(chunks.size(), 2u);
  EXPECT_EQ(p.pending(), 0u);
  for (auto& c : chunks) EXPECT_EQ(c.size(), kChunkSamples);
}

TEST(CaptureChunks, FullChannelDropsOnlyWhatDoesNotFit) {
  Pipeline p(16000, 2);
  p.period(4 * kChunkSamples);  // chunks starting at 0, 1536, 3072, 4608
  auto kept = p.take();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0][0], 0.0f);
  EXPECT_EQ(kept[1][0], 1536.0f);
  p.period(kChunkSamples);  // room again: sending resumes
  auto resumed = p.take();
  ASSERT_EQ(resumed.size(), 1u);
  // The two chunks that did not fit were taken out of the buffer and are not sent later, so the
  // stream goes on at 4 x 1536 = 6144.
  EXPECT_EQ(resumed[0][0], 6144.0f);
}

TEST(CaptureChunks, ReceiverGoneOrPoisonedStateSendNothing) {
  Pipeline gone(16000);
  gone.rx.close();
  gone.period(3 * kChunkSamples);  // must not block or fail
  // Chunks are still cut from the buffer when nobody receives them, so it cannot grow after the
  // receiver has gone.
  EXPECT_EQ(gone.pending(), 0u);

  Pipeline poisoned(16000);
  poisoned.state->poison();
  poisoned.period(3 * kChunkSamples);
  EXPECT_TRUE(poisoned.take().empty());
}

TEST(CaptureChunks, InvalidDeviceRateFailsTheStart) {
  auto st = make_capture_state(0);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("0 Hz"), std::string::npos) << st.error().message;
}

// The other channels are ignored, not averaged. An incomplete last frame still gives its first
// sample, and a channel count of 0 is handled like mono.
TEST(MonoMixDown, KeepsTheFirstSampleOfEachFrame) {
  struct Case { std::vector<float> in; unsigned channels; std::vector<float> out; };
  for (const auto& c : {Case{{1, 2, 3, 4, 5}, 2, {1, 3, 5}},           // ceil(5 / 2)
                        Case{{1, 9, 9, 2, 9, 9}, 3, {1, 2}},
                        Case{{1, 2, 3}, 1, {1, 2, 3}}, Case{{1, 2, 3}, 0, {1, 2, 3}},
                        Case{{2.5f, -1.5f}, 2, {2.5f}},                // no clamping
                        Case{{}, 2, {}}})
    EXPECT_EQ(mono_downmix(c.in, c.channels), c.out) << c.channels << " channels, " << c.in.size() << " samples";
}

// Dividing by 32768 is exact in a float, so the results can be compared for equality. The range is
// lopsided: -32768 gives -1.0, but 32767 stays just under 1.0.
TEST(MonoMixDown, ScalesSixteenBitSamplesBy2ToTheMinus15) {
  struct Case { std::vector<std::int16_t> in; unsigned channels; std::vector<float> out; };
  for (const auto& c : {Case{{-32768, 32767, 0, 1, -1}, 1, {-1.0f, 0.999969482421875f, 0.0f, 1.0f / 32768, -1.0f / 32768}},
                        Case{{16384, 32767, -16384, -32768}, 2, {0.5f, -0.5f}},
                        Case{{7}, 0, {7.0f / 32768}}})
    EXPECT_EQ(mono_from_i16(c.in, c.channels), c.out) << c.channels << " channels";
}

}  // namespace
}  // namespace mirovane::dictation

namespace mirovane::dictation {
namespace {

TEST(CaptureErrors, AreLoggedAndTrySentWithoutThePrefix) {
  log::Capture logged;
  auto [tx, rx] = channel<std::string>(1);
  auto on_error = capture_error_callback(tx);
  // Dropping this sender shows that the callback keeps one of its own, since its first text still
  // arrives.
  tx.reset();
  on_error(Error{"device unplugged"});
  on_error(Error{"second"});  // the channel is full: dropped, no wait
  std::optional<std::string> text;
  ASSERT_EQ(rx.try_recv(text), RecvStatus::Item);
  EXPECT_EQ(*text, "device unplugged");
  EXPECT_EQ(rx.try_recv(text), RecvStatus::Empty) << "the second text should have been dropped";
  EXPECT_EQ(logged.count("Audio capture error: device unplugged"), 1u);
  // The log line is written even when the channel has no room for the text.
  EXPECT_EQ(logged.count("Audio capture error: second"), 1u);
  for (const auto& line : logged.lines())
    EXPECT_NE(line.find("ERROR mirovane_client_lib::audio]"), std::string::npos) << line;
  // Without an error channel only the log line remains.
  capture_error_callback(Sender<std::string>{})(Error{"alone"});
  EXPECT_EQ(logged.count("Audio capture error: alone"), 1u);
}

}  // namespace
}  // namespace mirovane::dictation
