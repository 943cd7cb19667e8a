// Synchronous sample-rate converter with a fixed output size per call: a polyphase
// decimator of our own when the input rate is a whole multiple of the output rate (the
// usual 48 kHz microphone), libspeexdsp for every other pair of rates.
//
// The input is consumed in whole blocks: with g = gcd(in, out), a block is
// k * (out / g) output frames made from k * (in / g) input frames, k the smallest count
// that gives at least `output_frames`. Frames made beyond one call's output are kept
// for the next call, so some calls need no input at all (44100 -> 16000 with 1536
// frames: 24 calls of 4410 frames, then one call of none). Callers ask
// `input_frames_next()` before every call and hand over exactly that many frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/result.hpp"

namespace mirovane::platform {

class Resampler {
 public:
  // Rates outside kMinRate..kMaxRate (0 included) and an output size of 0 are refused.
  static constexpr std::uint32_t kMinRate = 1000;
  static constexpr std::uint32_t kMaxRate = 768000;

  static Result<Resampler> create(std::uint32_t input_rate, std::uint32_t output_rate,
                                  std::size_t output_frames);

  Resampler(Resampler&&) noexcept;
  Resampler& operator=(Resampler&&) noexcept;
  ~Resampler();

  // Input frames the next `process` call consumes (0 when saved frames cover it).
  std::size_t input_frames_next() const;
  // `input` must hold exactly input_frames_next() frames and `output` exactly
  // output_frames(); fills all of `output`.
  Result<void> process(std::span<const float> input, std::span<float> output);

  std::size_t output_frames() const { return output_frames_; }
  std::size_t block_in() const { return block_in_; }
  std::size_t block_out() const { return block_out_; }

 private:
  struct State;
  Resampler(std::unique_ptr<State> st, std::size_t output_frames, std::size_t block_in,
            std::size_t block_out);
  std::size_t blocks_next() const;

  std::unique_ptr<State> st_;
  std::size_t output_frames_;
  std::size_t block_in_;
  std::size_t block_out_;
};

}  // namespace mirovane::platform
