/*
 * Builds a tone as a complete WAV file in memory, then moves it into a detached thread that
 * decodes it and plays it on a newly opened default output. Two tones share no state, and a
 * playback error ends in its thread without being reported.
 */
#include "dictation/sound.hpp"

#include <cmath>
#include <thread>

#include "platform/audio_output.hpp"

namespace mirovane::dictation {
namespace {

constexpr std::uint32_t kRate = 16000;
constexpr std::uint32_t kSamples = 1600;
constexpr std::uint32_t kDataBytes = kSamples * 2;

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  // The lowest byte goes first, as RIFF requires: 3236 is written as A4 0C 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xff));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_tag(std::vector<std::uint8_t>& out, const char (&tag)[5]) { out.insert(out.end(), tag, tag + 4); }

void play_detached(std::vector<std::uint8_t> clip) {
  try {
    std::thread([clip = std::move(clip)] { (void)play_wav(clip); }).detach();
  } catch (const std::system_error&) {
    // No thread, no tone: nothing in a dictation depends on it.
  }
}

}  // namespace

std::vector<std::uint8_t> generate_wav_tone(std::int32_t frequency_hz) {
  std::vector<std::uint8_t> out;
  out.reserve(44 + kDataBytes);
  put_tag(out, "RIFF");
  // The RIFF size leaves out its own eight leading bytes: 36 + 3200 = 3236 in a file of 3244.
  put32(out, 36 + kDataBytes);
  put_tag(out, "WAVE");
  put_tag(out, "fmt ");
  put32(out, 16);
  put16(out, 1);  // PCM
  put16(out, 1);  // mono
  put32(out, kRate);
  put32(out, kRate * 2);
  put16(out, 2);
  put16(out, 16);
  put_tag(out, "data");
  put32(out, kDataBytes);

  // Single precision throughout, in this order, so every clip is the same to the bit.
  const float omega = static_cast<float>(frequency_hz) * 6.2831855f;
  for (std::uint32_t n = 0; n < kSamples; ++n) {
    const float phase = (static_cast<float>(n) / 16000.0f) * omega;
    float v = std::sin(phase) * 0.3f * 32767.0f;
    // The peak is about 0.3 * 32767 = 9830, so the limits only matter for a louder factor: casting
    // a float outside the int16 range is undefined.
    v = std::fmax(-32768.0f, std::fmin(32767.0f, v));
    put16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(v)));
  }
  return out;
}

Result<void> play_wav(std::span<const std::uint8_t> wav) {
  auto sink = platform::OutputSink::open_default();
  if (!sink) return tl::make_unexpected(sink.error());
  auto clip = platform::decode_wav(wav);
  if (!clip) return tl::make_unexpected(clip.error());
  if (auto played = sink->play(*clip); !played) return played;
  // The generated clip lasts 100 ms, so 150 leaves the output some time to start before the sink
  // closes.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  return {};  // the sink closes here, ending anything still playing
}

void play_start_sound() { play_detached(generate_wav_tone(kStartToneHz)); }
void play_stop_sound() { play_detached(generate_wav_tone(kStopToneHz)); }

}  // namespace mirovane::dictation
