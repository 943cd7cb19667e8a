// Voice-activity gate: a chunk carries speech when its RMS level exceeds
// 0.01 * threshold^2 (0.0025 for the threshold 0.5). No memory between chunks.
// The arithmetic is single precision in a fixed order, so results are reproducible
// to the bit; the build must not use fast-math.
#pragma once

#include <span>

#include "platform/result.hpp"

namespace mirovane::dictation {

class VadFilter {
 public:
  explicit VadFilter(float threshold) : threshold_(threshold) {}

  // Mono 16 kHz samples, one chunk (at most 3076 samples). The mean is taken over the
  // working length (512, 1024, 1536 or 3076, the first not below the sample count),
  // the missing samples counting as silence. Never fails today; callers handle errors.
  Result<bool> process_chunk(std::span<const float> samples) const;

  float threshold() const { return threshold_; }

 private:
  float threshold_;
};

}  // namespace mirovane::dictation
