/*
 * Pads a chunk with zeros to a working length and compares its root mean square with a level
 * derived from the threshold.
 */
#include "dictation/vad.hpp"

#include <cmath>
#include <cstdint>
#include <vector>

namespace mirovane::dictation {
namespace {
constexpr std::uint64_t kWorkingLengths[] = {512, 1024, 1536, 3076};

// 600 samples give 1024, so the 424 zeros added lower the mean.
std::size_t working_length(std::size_t n) {
  for (auto len : kWorkingLengths)
    if (n <= len) return static_cast<std::size_t>(len);
  // Longer than any caller sends: average over the samples themselves.
  return n;
}
}  // namespace

Result<bool> VadFilter::process_chunk(std::span<const float> samples) const {
  const std::size_t n = working_length(samples.size());
  std::vector<float> buffer(n, 0.0f);
  std::copy(samples.begin(), samples.end(), buffer.begin());
  float sum = 0.0f;
  for (float v : buffer) sum += v * v;
  const float rms = std::sqrt(sum / static_cast<float>(n));
  // Strictly greater: an empty chunk has RMS 0 and is no speech even at threshold 0.
  return rms > (0.01f * threshold_) * threshold_;
}

}  // namespace mirovane::dictation
