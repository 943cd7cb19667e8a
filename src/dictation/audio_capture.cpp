/*
 * Opens a microphone stream and cuts its samples into fixed-size mono chunks for a channel.
 * start_capture_with_device picks the device, prepares a CaptureState and gives the stream a
 * callback that owns that state and a sender. Each period then runs through first_channel, which
 * keeps one channel as floats, and process_callback, which collects samples under the lock,
 * resamples them if the device rate differs, and sends full chunks. AudioCapture keeps only the
 * stream, so stopping it releases the state and senders too.
 */
#include "dictation/audio_capture.hpp"

#include <algorithm>
#include <memory>

#include "platform/log.hpp"

namespace mirovane::dictation {
namespace {
const log::Logger capture_log{"mirovane_client_lib::audio"};

// Room for four chunks, so steady capture never grows the pending list.
constexpr std::size_t kPendingRoom = 4 * kChunkSamples;

template <class Sample, class Convert>
std::vector<float> first_channel(std::span<const Sample> in, unsigned channels, Convert convert) {
  // A channel count of 0 counts as 1; a step of 0 would divide by zero below and never end the
  // loop.
  const std::size_t step = channels > 1 ? channels : 1;
  std::vector<float> out;
  // Rounds up for a partial last frame: 7 samples in stereo give (7 + 1) / 2 = 4, from indexes 0,
  // 2, 4 and 6.
  out.reserve((in.size() + step - 1) / step);
  for (std::size_t i = 0; i < in.size(); i += step) out.push_back(convert(in[i]));
  return out;
}

// A failed device listing passes on the audio layer's own error; NoDevice for a name means that
// the listing worked but did not contain it.
Result<platform::InputDevice> find_device(const std::optional<std::string>& name) {
  if (!name) {
    auto device = platform::default_input_device();
    if (!device) return fail(ErrorKind::NoDevice, "No input device available. {}", kMicPermissionHint);
    return *device;
  }
  auto devices = platform::input_devices();
  if (!devices) return tl::make_unexpected(devices.error());
  for (auto& d : *devices)
    if (d.name() == *name) return d;
  return fail(ErrorKind::NoDevice, "Device '{}' not found. {}", *name, kMicPermissionHint);
}

}  // namespace

std::function<void(const Error&)> capture_error_callback(Sender<std::string> errors) {
  return [errors = std::move(errors)](const Error& e) mutable {
    // Logged before the send, whose result is ignored, so the text survives in the log even if the
    // channel is full or closed.
    capture_log.error("Audio capture error: {}", e.message);
    (void)errors.try_send(e.message);
  };
}

AudioCapture& AudioCapture::operator=(AudioCapture&& o) noexcept {
  // Without this check, assigning a capture to itself would stop the stream it should keep.
  if (this != &o) {
    stop();
    stream_ = std::move(o.stream_);
  }
  return *this;
}

Result<void> AudioCapture::start_capture(Sender<AudioChunk> chunks, std::optional<Sender<std::string>> errors) {
  return start_capture_with_device(std::move(chunks), std::nullopt, std::move(errors));
}

Result<void> AudioCapture::start_capture_with_device(Sender<AudioChunk> chunks, const std::optional<std::string>& name,
                                                     std::optional<Sender<std::string>> errors) {
  auto device = find_device(name);
  if (!device) return tl::make_unexpected(device.error());
  auto config = device->default_input_config();
  if (!config) return tl::make_unexpected(config.error());
  auto initial = make_capture_state(config->sample_rate);
  if (!initial) return tl::make_unexpected(initial.error());
  if (config->format != platform::SampleFormat::F32 && config->format != platform::SampleFormat::I16)
    return fail("Unsupported sample format: {}", platform::sample_format_name(config->format));

  // The callbacks run after this function returns, so they share ownership of the state. Each
  // start makes a new one, and no leftover samples of an earlier device get into the first chunk.
  auto state = std::make_shared<Locked<CaptureState>>(std::move(*initial));
  const unsigned channels = config->channels;
  // An empty sender stands for "no error channel": its try_send drops the text.
  auto on_error = capture_error_callback(errors ? std::move(*errors) : Sender<std::string>{});

  Result<platform::InputStream> stream = fail("no stream");
  if (config->format == platform::SampleFormat::F32) {
    stream = platform::InputStream::build_f32(
        *device, *config,
        [state, chunks, channels](std::span<const float> data) mutable {
          process_callback(mono_downmix(data, channels), *state, chunks);
        },
        std::move(on_error));
  } else {
    stream = platform::InputStream::build_i16(
        *device, *config,
        [state, chunks, channels](std::span<const std::int16_t> data) mutable {
          process_callback(mono_from_i16(data, channels), *state, chunks);
        },
        std::move(on_error));
  }
  if (!stream) return tl::make_unexpected(stream.error());
  // On failure the new stream ends with this scope, and stream_ has not been touched yet.
  if (auto played = stream->play(); !played) return played;
  capture_log.info("Audio capture started on '{}': {} Hz, {} channel(s), {}", device->name(), config->sample_rate,
          config->channels, platform::sample_format_name(config->format));
  // The earlier stream ends only now that the new one plays, so both can deliver chunks for a
  // moment.
  stop();
  stream_ = std::move(*stream);
  return {};
}

void AudioCapture::stop() {
  if (!stream_) return;
  stream_->stop();
  // Destroys the callbacks along with the stream and so lets go of their senders; it also makes a
  // second stop() return early.
  stream_.reset();
}

Result<std::vector<std::string>> list_input_devices() {
  auto devices = platform::input_devices();
  if (!devices) return tl::make_unexpected(devices.error());
  std::vector<std::string> names;
  names.reserve(devices->size());
  for (const auto& d : *devices) names.push_back(d.name());
  std::stable_sort(names.begin(), names.end());
  return names;
}

Result<CaptureState> make_capture_state(std::uint32_t device_rate) {
  CaptureState state;
  state.pending_samples.reserve(kPendingRoom);
  state.needs_resample = device_rate != kChunkRate;
  if (state.needs_resample) {
    auto r = platform::Resampler::create(device_rate, kChunkRate, kChunkSamples);
    if (!r) return tl::make_unexpected(r.error());
    state.resampler.emplace(std::move(*r));
  }
  return state;
}

std::vector<float> mono_downmix(std::span<const float> interleaved, unsigned channels) {
  return first_channel(interleaved, channels, [](float v) { return v; });
}

std::vector<float> mono_from_i16(std::span<const std::int16_t> interleaved, unsigned channels) {
  // 32768 is a power of two, so the scaling is exact: -16384 becomes -0.5.
  return first_channel(interleaved, channels, [](std::int16_t v) { return static_cast<float>(v) * (1.0f / 32768.0f); });
}

void process_callback(std::span<const float> mono, Locked<CaptureState>& locked, Sender<AudioChunk>& chunks) {
  auto guard = locked.lock_if_sound();
  if (!guard) return;
  CaptureState& st = **guard;
  auto& pending = st.pending_samples;
  pending.insert(pending.end(), mono.begin(), mono.end());

  if (!st.needs_resample || !st.resampler) {
    std::size_t at = 0;
    while (pending.size() - at >= kChunkSamples) {
      (void)chunks.try_send(AudioChunk(pending.begin() + at, pending.begin() + at + kChunkSamples));
      // With 1000 samples waiting and 1000 new ones, one chunk of 1536 goes out and 464 stay for
      // the next period.
      at += kChunkSamples;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
    return;
  }

  auto& resampler = *st.resampler;
  std::size_t at = 0;
  // The resampler is asked again after each chunk, as the count it needs next may differ.
  for (std::size_t n = resampler.input_frames_next(); pending.size() - at >= n; n = resampler.input_frames_next()) {
    // A view into pending, which must therefore not grow or shrink until the loop is done.
    std::span<const float> input(pending.data() + at, n);
    // Advanced before process runs, so input that fails is dropped by the erase below instead of
    // being tried again every period.
    at += n;
    AudioChunk out(kChunkSamples, 0.0f);
    if (!resampler.process(input, out)) break;  // those input samples are lost
    (void)chunks.try_send(std::move(out));
  }
  // Also runs after the break; samples not yet offered to the resampler stay for the next period.
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace mirovane::dictation
