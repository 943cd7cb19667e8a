// The 16-bit encoding of audio frames sent to the back end: each sample times 32767
// (single precision), limited to -32768..32767, fraction dropped toward zero, NaN as 0,
// written little-endian, 2 bytes per sample.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace mirovane::dictation {

std::int16_t pcm16_sample(float sample);

// `out` holds exactly 2 * samples.size() bytes.
void encode_pcm16le(std::span<const float> samples, std::span<std::uint8_t> out);
std::vector<std::uint8_t> encode_pcm16le(std::span<const float> samples);

}  // namespace mirovane::dictation
