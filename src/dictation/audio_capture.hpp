// Microphone capture: one input stream on the chosen or the default input device,
// turned into chunks of exactly 1536 mono float samples at 16000 Hz (96 ms) that are
// try-sent on a bounded channel. The capture thread never waits: a full channel or one
// without a receiver drops the chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/audio_input.hpp"
#include "platform/channel.hpp"
#include "platform/locked.hpp"
#include "platform/resampler.hpp"
#include "platform/result.hpp"

namespace mirovane::dictation {

inline constexpr std::size_t kChunkSamples = 1536;
inline constexpr std::uint32_t kChunkRate = 16000;
inline constexpr std::string_view kMicPermissionHint = "Grant microphone permission in your system settings.";

// Exactly kChunkSamples samples. Float devices pass values through unchanged (no
// clamping); 16-bit devices give -1.0 to 0.999969482421875.
using AudioChunk = std::vector<float>;

class AudioCapture {
 public:
  AudioCapture() = default;
  AudioCapture(AudioCapture&& o) noexcept : stream_(std::exchange(o.stream_, std::nullopt)) {}
  AudioCapture& operator=(AudioCapture&&) noexcept;
  ~AudioCapture() { stop(); }

  // The default input device. Answers once the stream plays; a failed start leaves
  // the capture as it was. Error texts: "No input device available. {hint}" and
  // "Device '{name}' not found. {hint}" (kind NoDevice), "Unsupported sample format:
  // {F64,U8,...}", or the audio layer's (AccessDenied when the system refuses the
  // device) or the resampler's own text. Any thread.
  Result<void> start_capture(Sender<AudioChunk> chunks, std::optional<Sender<std::string>> errors = std::nullopt);
  // With a name, the first input device of exactly that name (no fallback to the
  // default); without one, as start_capture. A running stream is replaced.
  Result<void> start_capture_with_device(Sender<AudioChunk> chunks, const std::optional<std::string>& device,
                                         std::optional<Sender<std::string>> errors = std::nullopt);

  // Ends the capture thread and waits for it. The callbacks' sender handles go with
  // it, so the chunk channel closes unless another holder keeps a sender. Samples that
  // do not fill a chunk are discarded. Safe to call again.
  void stop();
  bool is_running() const { return stream_.has_value(); }

 private:
  std::optional<platform::InputStream> stream_;
};

// Names of the input-capable devices, ascending by byte order (duplicates kept).
Result<std::vector<std::string>> list_input_devices();

// The data callback's working state, shared between one stream's callbacks.
struct CaptureState {
  // Device-rate mono samples while resampling, 16 kHz samples otherwise.
  std::vector<float> pending_samples;
  std::optional<platform::Resampler> resampler;
  bool needs_resample = false;
};

// Steps of the data callback, exposed for tests.
Result<CaptureState> make_capture_state(std::uint32_t device_rate);
// First sample of every frame (ceil(L / C) values); C <= 1 copies the buffer.
std::vector<float> mono_downmix(std::span<const float> interleaved, unsigned channels);
// As mono_downmix, each kept sample scaled by 1/32768.
std::vector<float> mono_from_i16(std::span<const std::int16_t> interleaved, unsigned channels);
// The stream's error callback: logs "Audio capture error: {text}" at error level and
// try-sends the text (without the prefix) when `errors` is a live sender.
std::function<void(const Error&)> capture_error_callback(Sender<std::string> errors);
// Adds one period of mono samples and try-sends every chunk it completes. A poisoned
// state discards the period.
void process_callback(std::span<const float> mono, Locked<CaptureState>& state, Sender<AudioChunk>& chunks);

}  // namespace mirovane::dictation
