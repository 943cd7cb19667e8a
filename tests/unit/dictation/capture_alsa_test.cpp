// Capture and the microphone test against real ALSA: a private configuration whose
// devices read raw files (speech made by espeak-ng at test time, or silence).
#include <cmath>

#include <gtest/gtest.h>

#include "dictation/audio_capture.hpp"
#include "dictation/mic_test.hpp"
#include "dictation/vad.hpp"
#include "support/alsa_test_config.hpp"

namespace mirovane::dictation {
namespace {
using test::AlsaTestConfig;

// Tail shared by the missing-device messages, which are compared in full below.
constexpr auto kHint = "Grant microphone permission in your system settings.";

// The input files are made once and shared by the tests of this suite, so a test must not change
// them. Each test installs its own ALSA configuration to decide which file a device reads.
class SpokenInput : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Must come first, because speech() and silence() dereference dir_.
    dir_ = new test::TempDir;
    // The default device captures 32-bit float at 48 kHz, so this also runs the resampler.
    test::write_file(speech(), test::spoken_raw(dir_->path(), "testing the microphone, one two three", 48000, true));
    // Zero bytes read as 0.0f, so this is 48000 silent float samples, one second of a single
    // channel at 48 kHz.
    test::write_file(silence(), std::vector<std::uint8_t>(48000 * 4, 0));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::filesystem::path speech() { return dir_->path() / "speech.f32"; }
  static std::filesystem::path silence() { return dir_->path() / "silence.f32"; }
  // In ALSA configuration the "!" replaces an existing definition of default instead of merging
  // with it, so the machine's own default device plays no part.
  static std::string default_reading(const std::filesystem::path& in) {
    return AlsaTestConfig::file_device("Mic", in, "") + "pcm.!default \"Mic\"\n";
  }
  static inline test::TempDir* dir_ = nullptr;
};

TEST_F(SpokenInput, SpeechArrivesAsWholeChunksThatPassTheGate) {
  AlsaTestConfig alsa(default_reading(speech()));
  auto [tx, rx] = channel<AudioChunk>(64);
  AudioCapture capture;
  // The sender is moved in, leaving none in the test; otherwise senders_gone() could not become
  // true after the stop.
  ASSERT_TRUE(capture.start_capture(std::move(tx))) << "start";
  EXPECT_TRUE(capture.is_running());

  const VadFilter vad(0.5f);
  std::size_t chunks = 0, speech_chunks = 0;
  // Forty chunks are 40 x 1536 / 16000 = 3.84 seconds of audio. The five-second wait applies to
  // each chunk and turns a stalled device into a failure instead of a hang.
  while (chunks < 40) {
    auto chunk = rx.recv_for(std::chrono::seconds(5));
    ASSERT_TRUE(chunk) << "after " << chunks << " chunks";
    ASSERT_EQ(chunk->size(), kChunkSamples);
    ++chunks;
    // The result is dereferenced to read the speech verdict; testing the result itself would only
    // tell whether the call succeeded.
    if (*vad.process_chunk(*chunk)) ++speech_chunks;
  }
  EXPECT_GE(speech_chunks, 5u);

  // Stopping ends the callbacks and their sender: the channel closes once drained.
  capture.stop();
  EXPECT_FALSE(capture.is_running());
  // This loop also ends after one second without a chunk, so the check after it is what proves
  // that the channel really closed.
  while (rx.recv_for(std::chrono::seconds(1))) {
  }
  EXPECT_TRUE(rx.senders_gone());
}

TEST_F(SpokenInput, ADeviceIsChosenByItsExactNameOnly) {
  AlsaTestConfig alsa(AlsaTestConfig::file_device("Mic", speech(), "") +
                      AlsaTestConfig::file_device("Other Mic", silence(), "") + "pcm.!default \"Mic\"\n");
  auto [tx, rx] = channel<AudioChunk>(8);
  AudioCapture capture;
  // Returns the highest absolute sample among up to 20 chunks, about 1.9 seconds. The sender is
  // passed without a move, so one channel serves several captures.
  auto loudest_of = [&](const std::string& name) {
    EXPECT_TRUE(capture.start_capture_with_device(tx, name, std::nullopt)) << name;
    float peak = 0.0f;
    for (int i = 0; i < 20; ++i) {
      auto chunk = rx.recv_for(std::chrono::seconds(5));
      if (!chunk) break;
      for (float v : *chunk) peak = std::max(peak, std::abs(v));
    }
    capture.stop();
    std::optional<AudioChunk> rest;
    // Chunks left over from this device must go before the next capture starts, or they would
    // count towards its peak.
    while (rx.try_recv(rest) == RecvStatus::Item) {
    }
    return peak;
  };
  EXPECT_EQ(loudest_of("Other Mic"), 0.0f) << "not the silent device";
  EXPECT_GT(loudest_of("Mic"), 0.05f) << "not the speaking device";

  // These differ from "Mic" or "Other Mic" by case, a trailing space or a missing word, and the
  // empty name does not fall back to the default device. The error quotes the name unchanged.
  for (const std::string name : {"mic", "Mic ", "Other", ""}) {
    auto r = capture.start_capture_with_device(tx, name, std::nullopt);
    ASSERT_FALSE(r) << "'" << name << "' was accepted";
    EXPECT_EQ(r.error().message, fmt::format("Device '{}' not found. {}", name, kHint));
    EXPECT_EQ(r.error().kind, ErrorKind::NoDevice);
    EXPECT_FALSE(capture.is_running());
  }
}

// The devices are declared out of order, so the result cannot simply follow the configuration. In
// byte order "A" (0x41) comes before "b" (0x62), and the output-only device must not be listed.
TEST_F(SpokenInput, ListsInputDevicesSortedByBytes) {
  AlsaTestConfig alsa(AlsaTestConfig::file_device("zeta", "", "") + AlsaTestConfig::file_device("Alpha", "", "") +
                      AlsaTestConfig::file_device("beta", "", "") + AlsaTestConfig::output_only_device("speaker"));
  auto names = list_mic_devices();
  ASSERT_TRUE(names) << names.error().message;
  EXPECT_EQ(*names, (std::vector<std::string>{"Alpha", "beta", "zeta"}));
  auto direct = list_input_devices();
  ASSERT_TRUE(direct);
  EXPECT_EQ(*direct, *names);
}

TEST_F(SpokenInput, MicTestHearsSpeech) {
  AlsaTestConfig alsa(default_reading(speech()));
  auto answer = test_mic(std::chrono::milliseconds(500));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, "ok");
}

// Silence is a successful answer with its own text; an error is kept for a capture that cannot
// start, as with a missing device.
TEST_F(SpokenInput, MicTestOnSilenceAnswersNoSpeech) {
  AlsaTestConfig alsa(default_reading(silence()));
  auto answer = test_mic();  // the full three seconds
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, "no_speech");
}

// The configuration defines no default device and only an unrelated null one, so both entry points
// must fail with the same text.
TEST(NoInputDevice, StartAndMicTestGiveTheMissingDeviceText) {
  AlsaTestConfig alsa("pcm.unrelated { type null }\n");
  const std::string text = fmt::format("No input device available. {}", kHint);
  auto [tx, rx] = channel<AudioChunk>(8);
  AudioCapture capture;
  auto started = capture.start_capture(tx);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, text);
  EXPECT_EQ(started.error().kind, ErrorKind::NoDevice);
  auto answer = test_mic(std::chrono::milliseconds(100));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, text);
}

// One speaking window is enough for "ok", but only whole windows of 1536 samples are judged. The
// second buffer has 4072 samples: two silent windows and a loud rest of 1000, which is ignored. A
// loud recording of 1535 samples has no whole window, so it counts as no speech, just like an
// empty one.
TEST(JudgeRecording, WalksWholeWindowsFromTheStart) {
  std::vector<float> speech_first(1536 * 3, 0.0f);
  std::fill_n(speech_first.begin(), 1536, 0.1f);
  std::vector<float> speech_in_tail(1536 * 2 + 1000, 0.0f);
  std::fill(speech_in_tail.begin() + 1536 * 2, speech_in_tail.end(), 0.5f);
  EXPECT_EQ(judge_recording(speech_first), "ok");
  EXPECT_EQ(judge_recording(speech_in_tail), "no_speech");
  EXPECT_EQ(judge_recording(std::vector<float>(1535, 0.5f)), "no_speech");
  EXPECT_EQ(judge_recording({}), "no_speech");
}

}  // namespace
}  // namespace mirovane::dictation
