// Audio output over ALSA for short clips: decode a PCM WAV file held in memory and play
// it on the default output device.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/result.hpp"

namespace mirovane::platform {

// Interleaved 16-bit samples.
struct PcmClip {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::vector<std::int16_t> samples;
};

// RIFF/WAVE with 16-bit integer PCM ("fmt " format 1). A data chunk longer than the
// bytes given is cut to the whole frames present.
Result<PcmClip> decode_wav(std::span<const std::uint8_t> bytes);

// Channel mapping (extra channels copy the last source channel) and linear-interpolation
// rate change; the clip comes back unchanged when it already fits.
PcmClip convert_clip(const PcmClip& clip, std::uint16_t channels, std::uint32_t sample_rate);

// The default output device, opened for playback. Destroying the sink stops whatever
// it still plays and closes the device.
class OutputSink {
 public:
  static Result<OutputSink> open_default();

  OutputSink(OutputSink&&) noexcept;
  OutputSink& operator=(OutputSink&&) noexcept;
  ~OutputSink();

  // Sets the device to the clip's rate and channel count, or the nearest it takes
  // (then the clip is converted), queues every frame and starts playback. Returns once
  // the clip is queued, which for a clip shorter than the device buffer is at once.
  Result<void> play(const PcmClip& clip);

  struct Impl;

 private:
  explicit OutputSink(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirovane::platform
