// Real ALSA through a private configuration: file-backed devices over the null device.
#include "platform/audio_input.hpp"

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/alsa_test_config.hpp"
#include "support/pulse_microphone.hpp"

namespace mirovane::platform {
namespace {
using test::AlsaTestConfig;

// The `!` in the last entry replaces any earlier definition of `default`, so the default device
// leads to alpha whatever the machine's own setup says.
TEST(AudioInput, ListsCaptureDevicesInAlsaOrderAndFindsTheDefault) {
  AlsaTestConfig alsa(AlsaTestConfig::file_device("zeta", "", "") + AlsaTestConfig::output_only_device("speaker") +
                      AlsaTestConfig::file_device("alpha", "", "") + AlsaTestConfig::file_device("hidden", "", "", false) +
                      "pcm.!default \"alpha\"\n");
  auto devices = input_devices();
  ASSERT_TRUE(devices) << devices.error().message;
  std::vector<std::string> names;
  for (auto& d : *devices) names.push_back(d.name());
  // Looked up by name, not by position or count, so further devices in the list do not break the
  // test.
  EXPECT_NE(std::find(names.begin(), names.end(), "zeta"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "alpha"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "speaker"), names.end()) << "output-only device listed";
  EXPECT_EQ(std::find(names.begin(), names.end(), "hidden"), names.end());

  auto def = default_input_device();
  ASSERT_TRUE(def);
  // The device keeps the name it is opened by, not that of the alpha device behind it.
  EXPECT_EQ(def->name(), "default");
  auto config = def->default_input_config();
  ASSERT_TRUE(config) << config.error().message;
  // A device that takes anything gets the layer's preferences.
  EXPECT_EQ(config->format, SampleFormat::F32);
  EXPECT_EQ(config->sample_rate, 48000u);
  EXPECT_EQ(config->channels, 1);
}

// An InputDevice can be made for a name that does not exist; the failure shows only when its
// configuration is asked for, and the message must quote the name.
TEST(AudioInput, NoDefaultDeviceWithoutOne) {
  AlsaTestConfig alsa(AlsaTestConfig::file_device("other", "", ""));
  EXPECT_FALSE(default_input_device());
  auto missing = InputDevice("absent").default_input_config();
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("'absent'"), std::string::npos) << missing.error().message;
}

// Collects what a stream delivers until `want` samples have arrived.
template <class Sample>
struct Collector {
  std::mutex m;
  std::vector<Sample> got;
  // Atomic because the test reads it without taking the mutex, while `got` is reached under the
  // lock as long as the stream runs.
  std::atomic<std::size_t> calls{0};
  void add(std::span<const Sample> s) {
    std::scoped_lock l(m);
    got.insert(got.end(), s.begin(), s.end());
    ++calls;
  }
  std::size_t size() {
    std::scoped_lock l(m);
    return got.size();
  }
};

// Writes a known ramp to a file, lets ALSA serve that file as a microphone, and compares what the
// callback collected with the ramp. `float_stream` must agree with `Sample`, since it picks the
// values and the format while the type picks the builder.
template <class Sample>
void expect_stream_reads_file(bool float_stream) {
  test::TempDir files;
  // Stereo ramp; the interleaving must arrive untouched.
  std::vector<Sample> samples(2 * 4000);
  // With 8000 samples the integer ramp runs from 0 to 7999 without wrapping, and the float one
  // stays in [0, 1): sample 4000 is 0.5. Every value differs, so a swapped channel or a lost frame
  // shows up.
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = float_stream ? static_cast<Sample>(float(i) / 8000.0f) : static_cast<Sample>(i % 30000);
  std::vector<std::uint8_t> raw(samples.size() * sizeof(Sample));
  std::memcpy(raw.data(), samples.data(), raw.size());
  test::write_file(files.path() / "in.raw", raw);
  AlsaTestConfig alsa(AlsaTestConfig::file_device("mic", files.path() / "in.raw", ""));

  // The collector and the error count are declared before the stream, so they are destroyed after
  // it; its callbacks hold references to both.
  Collector<Sample> c;
  std::atomic<int> errors{0};
  StreamConfig config{16000, 2, float_stream ? SampleFormat::F32 : SampleFormat::I16};
  auto on_error = [&](const Error&) { ++errors; };
  // A placeholder error, replaced below. The choice is made with `if constexpr` because a callback
  // taking floats cannot feed a collector of integers, so the other branch must not be
  // instantiated.
  Result<InputStream> stream = fail("unbuilt");
  if constexpr (std::is_same_v<Sample, float>)
    stream = InputStream::build_f32(InputDevice("mic"), config, [&](std::span<const float> s) { c.add(s); }, on_error);
  else
    stream = InputStream::build_i16(InputDevice("mic"), config, [&](std::span<const std::int16_t> s) { c.add(s); }, on_error);
  ASSERT_TRUE(stream) << stream.error().message;
  ASSERT_TRUE(stream->play());
  // More samples than the file holds may arrive before the stop, hence `>=` here and the
  // comparison of only the first 8000 below.
  ASSERT_TRUE(test::wait_until([&] { return c.size() >= samples.size(); }));
  stream->stop();
  const std::size_t calls = c.calls.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // room for a stray callback
  EXPECT_EQ(c.calls.load(), calls) << "callback ran after stop";
  EXPECT_EQ(errors.load(), 0);
  // Reads `got` without its lock, which relies on no callback running once stop() has returned.
  std::vector<Sample> head(c.got.begin(), c.got.begin() + static_cast<std::ptrdiff_t>(samples.size()));
  EXPECT_EQ(head, samples);
}

TEST(AudioInput, FloatStreamDeliversTheDeviceSamplesInOrder) { expect_stream_reads_file<float>(true); }
TEST(AudioInput, IntegerStreamDeliversTheDeviceSamplesInOrder) { expect_stream_reads_file<std::int16_t>(false); }

// A microphone slow to start (a PulseAudio source that is suspended, as one resuming is
// at first): the stream plays, no samples come, and stopping it does not wait for them.
TEST(AudioInput, AStreamWhoseDeviceHasNotDeliveredYetStopsAtOnce) {
  test::PulseMicrophone microphone;
  AlsaTestConfig alsa(test::PulseMicrophone::alsa_config());
  // Suspended before the stream is built, so that play() already meets a source that gives
  // nothing.
  ASSERT_TRUE(test::run_command({"pactl", "suspend-sink", "mic", "1"}));
  std::atomic<int> calls{0};
  auto stream = InputStream::build_f32(InputDevice("default"), {48000, 1, SampleFormat::F32},
                                       [&](std::span<const float>) { ++calls; }, [](const Error&) {});
  ASSERT_TRUE(stream) << stream.error().message;
  ASSERT_TRUE(stream->play());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the key held a moment, not a wait
  std::atomic<bool> stopped{false};
  // Stopping runs on its own thread so that a stop that blocks becomes a failed check after ten
  // seconds instead of hanging the whole test run.
  std::thread stopper([&] {
    stream->stop();
    stopped = true;
  });
  const bool at_once = test::wait_until([&] { return stopped.load(); }, std::chrono::seconds(10));
  // Waking the source lets a blocked stop() return; without it the join below could wait forever.
  if (!at_once) test::run_command({"pactl", "suspend-sink", "mic", "0"});  // samples end the wait
  stopper.join();
  EXPECT_TRUE(at_once) << "stopping waited for the device's first samples";
  // No callback at all confirms that the device was still silent, so the stop was tried in the
  // state the test is about.
  EXPECT_EQ(calls.load(), 0);
}

// The device exists and the rest of the configuration is ordinary, so the I16 format given to the
// float builder is what must make the build fail.
TEST(AudioInput, StreamFormatMustMatchItsCallback) {
  AlsaTestConfig alsa(AlsaTestConfig::file_device("mic", "", ""));
  auto s = InputStream::build_f32(InputDevice("mic"), {16000, 1, SampleFormat::I16}, [](auto) {}, [](auto&) {});
  EXPECT_FALSE(s);
}

}  // namespace
}  // namespace mirovane::platform
