/*
 * Checks the generated start and stop tones byte by byte, then plays them through ALSA
 * configurations made for the test. A clip is a 44-byte WAV header followed by 16-bit samples, so
 * the playback test cuts the header off and compares the rest with the raw file its output device
 * writes. play_wav plays on the calling thread and returns the outcome, while play_start_sound and
 * play_stop_sound leave the tone to a detached thread, for which the tests have to wait.
 */
#include "dictation/sound.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "platform/log.hpp"
#include "support/alsa_test_config.hpp"

namespace mirovane::dictation {
namespace {
using test::AlsaTestConfig;

std::int16_t sample(const std::vector<std::uint8_t>& wav, std::size_t n) {
  // Skips the header and joins two bytes, low one first. The cast restores the sign: 0xff and 0xff
  // make 65535, which becomes -1.
  return static_cast<std::int16_t>(wav[44 + 2 * n] | wav[45 + 2 * n] << 8);
}

TEST(ToneClip, HasTheExactHeader) {
  const std::vector<std::uint8_t> header{
      'R', 'I', 'F', 'F', 0xa4, 0x0c, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0,
      0x80, 0x3e, 0, 0, 0x00, 0x7d, 0, 0, 2, 0, 16, 0, 'd', 'a', 't', 'a', 0x80, 0x0c, 0, 0};
  for (int hz : {kStartToneHz, kStopToneHz}) {
    auto wav = generate_wav_tone(hz);
    // 44 header bytes and 1600 samples of two bytes each.
    ASSERT_EQ(wav.size(), 3244u);
    EXPECT_EQ(std::vector<std::uint8_t>(wav.begin(), wav.begin() + 44), header) << hz;
  }
}

TEST(ToneClip, SamplesFollowTheSinglePrecisionSine) {
  struct Case { int hz; std::vector<std::int16_t> first; };
  // The first samples reveal the pitch: 880 Hz climbs twice as fast, so its sample 1 equals sample
  // 2 at 440 Hz, both 3329.
  for (const auto& c : {Case{880, {0, 3329, 6265, 8461}}, Case{440, {0, 1690, 3329, 4870}}}) {
    auto wav = generate_wav_tone(c.hz);
    int peak = 0;
    for (std::size_t n = 0; n < 1600; ++n) peak = std::max(peak, std::abs(int(sample(wav, n))));
    for (std::size_t n = 0; n < c.first.size(); ++n) EXPECT_EQ(sample(wav, n), c.first[n]) << c.hz << " Hz, sample " << n;
    // The amplitude is about 0.3 of full scale, and 0.3 * 32767 is 9830.1.
    EXPECT_LE(peak, 9830) << c.hz;
    EXPECT_GE(peak, 9800) << c.hz;
  }
  EXPECT_EQ(generate_wav_tone(880), generate_wav_tone(880));
}

TEST(TonePlayback, LandsByteExactOnTheDefaultOutput) {
  test::TempDir files;
  const auto out = files.path() / "played.raw";
  // The exclamation mark makes ALSA replace an existing default definition instead of merging with
  // it.
  AlsaTestConfig alsa(AlsaTestConfig::file_device("speaker", "", out) + "pcm.!default \"speaker\"\n");
  const auto wav = generate_wav_tone(kStopToneHz);
  const std::vector<std::uint8_t> samples(wav.begin() + 44, wav.end());

  ASSERT_TRUE(play_wav(wav));
  EXPECT_EQ(test::read_file(out), samples);

  // Removes the stop tone's bytes, so whatever the wait below finds comes from the start tone.
  std::filesystem::remove(out);
  play_start_sound();  // returns at once; the detached thread plays it
  const auto start = generate_wav_tone(kStartToneHz);
  const std::vector<std::uint8_t> start_samples(start.begin() + 44, start.end());
  EXPECT_TRUE(test::wait_until([&] { return test::read_file(out) == start_samples; }))
      << test::read_file(out).size() << " bytes played";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the tone thread close its sink
}

TEST(TonePlayback, WithoutAnOutputDeviceStaysSilent) {
  AlsaTestConfig alsa("pcm.unrelated { type null }\n");
  log::set_filter("error");  // what a user runs with
  log::Capture logged;
  // ALSA writes its own complaints to standard error unless told not to.
  fflush(stderr);
  // Redirected at the descriptor, since a C library writes to standard error without passing
  // through any C++ stream; saved is the way back.
  const int saved = dup(STDERR_FILENO);
  test::TempDir dir;
  const auto err_path = dir.path() / "stderr.txt";
  const int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(fd, STDERR_FILENO);

  const auto before = std::chrono::steady_clock::now();
  play_start_sound();
  play_stop_sound();
  const auto elapsed = std::chrono::steady_clock::now() - before;
  auto direct = play_wav(generate_wav_tone(440));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the tone threads' whole life

  // Flushed while the file is still in place, so buffered text lands there and not on the restored
  // output.
  fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(fd);

  EXPECT_FALSE(direct);
  // Played here, each tone would hold the caller for 150 ms at least.
  EXPECT_LT(elapsed, std::chrono::milliseconds(300));
  const auto printed = test::read_file(err_path);
  EXPECT_TRUE(printed.empty()) << std::string(printed.begin(), printed.end());
  EXPECT_TRUE(logged.lines().empty());
}

}  // namespace
}  // namespace mirovane::dictation
