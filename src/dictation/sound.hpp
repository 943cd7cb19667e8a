// Start and stop tones: 0.1 s sine clips (16 kHz mono 16-bit WAV) built in memory and
// played on the default output from short detached threads, so the shortcut thread
// never waits for audio. A machine without an output device stays silent.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/result.hpp"

namespace mirovane::dictation {

inline constexpr std::int32_t kStartToneHz = 880;
inline constexpr std::int32_t kStopToneHz = 440;

// The 3244 bytes of the clip: 44-byte header and 1600 samples at 0.3 of full scale.
std::vector<std::uint8_t> generate_wav_tone(std::int32_t frequency_hz);

// Blocks about 150 ms: plays the clip on the default output, then closes it.
Result<void> play_wav(std::span<const std::uint8_t> wav);

// Return at once; any thread.
void play_start_sound();
void play_stop_sound();

}  // namespace mirovane::dictation
