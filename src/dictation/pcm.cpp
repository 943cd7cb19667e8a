/*
 * Turns float samples into bytes; both encoders share one conversion, and the vector form sizes
 * the buffer for the span form.
 */
#include "dictation/pcm.hpp"

#include <cmath>

namespace mirovane::dictation {

std::int16_t pcm16_sample(float sample) {
  // NaN fails both limit tests below, and converting it to an integer is undefined.
  if (std::isnan(sample)) return 0;
  // 0.5 becomes 16383.5 and then 16383; -1.0 becomes -32767.
  float v = sample * 32767.0f;
  if (v > 32767.0f) v = 32767.0f;
  if (v < -32768.0f) v = -32768.0f;
  return static_cast<std::int16_t>(v);  // the conversion truncates toward zero
}

void encode_pcm16le(std::span<const float> samples, std::span<std::uint8_t> out) {
  for (std::size_t i = 0; i < samples.size() && 2 * i + 1 < out.size(); ++i) {
    // Unsigned, so the bytes are plain bit fields: -2 is 0xFFFE, written FE FF.
    const auto v = static_cast<std::uint16_t>(pcm16_sample(samples[i]));
    out[2 * i] = static_cast<std::uint8_t>(v & 0xff);
    out[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
  }
}

std::vector<std::uint8_t> encode_pcm16le(std::span<const float> samples) {
  std::vector<std::uint8_t> out(samples.size() * 2);
  encode_pcm16le(samples, out);
  return out;
}

}  // namespace mirovane::dictation
