/*
 * Turns a WAV file held in memory into 16-bit samples and plays them on ALSA's default device.
 * decode_wav walks the chunks and yields a clip. OutputSink::play then negotiates a format with
 * the device, lets convert_clip fit the clip to what was granted, and writes the frames. The
 * sink's Impl owns the open PCM handle, so moving a sink hands the device over and leaves the old
 * one refusing to play.
 */
#include "platform/audio_output.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string_view>

#include <alsa/asoundlib.h>

#include "platform/alsa_errors.hpp"

namespace mirovane::platform {
namespace {

// Assembled byte by byte, so neither alignment nor host byte order matters: 44 AC 00 00 gives
// 44100. The caller must have checked that the bytes exist.
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

}  // namespace

Result<PcmClip> decode_wav(std::span<const std::uint8_t> bytes) {
  // The bounds test comes first, so a tag cut off by the end of the input is a mismatch, not an
  // overread.
  auto tag = [&](std::size_t at, std::string_view id) {
    return at + 4 <= bytes.size() && std::memcmp(bytes.data() + at, id.data(), 4) == 0;
  };
  if (bytes.size() < 12 || !tag(0, "RIFF") || !tag(8, "WAVE")) return fail("Not a WAV file");

  PcmClip clip;
  bool have_format = false;
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    const std::uint32_t size = le32(bytes.data() + at + 4);
    const std::size_t body = at + 8;
    const std::size_t available = bytes.size() - body;
    if (tag(at, "fmt ")) {
      // The declared size and the bytes present are checked separately, since a truncated file can
      // claim more than it holds; the fields below reach offset 15.
      if (size < 16 || available < 16) return fail("WAV format chunk is too short");
      const std::uint8_t* f = bytes.data() + body;
      const std::uint16_t encoding = le16(f), bits = le16(f + 14);
      clip.channels = le16(f + 2);
      clip.sample_rate = le32(f + 4);
      if (encoding != 1 || bits != 16) return fail("WAV encoding {} with {} bits is not 16-bit PCM", encoding, bits);
      if (clip.channels == 0 || clip.sample_rate == 0) return fail("WAV format chunk names no channels or rate");
      have_format = true;
    } else if (tag(at, "data")) {
      if (!have_format) return fail("WAV data comes before its format");
      const std::size_t frame_bytes = 2u * clip.channels;
      // Rounds down to whole frames: 10 bytes of stereo, at 4 bytes a frame, keep 8. The format
      // check above ensures the divisor is not zero.
      const std::size_t n = std::min<std::size_t>(size, available) / frame_bytes * frame_bytes;
      clip.samples.resize(n / 2);
      for (std::size_t i = 0; i < clip.samples.size(); ++i)
        clip.samples[i] = static_cast<std::int16_t>(le16(bytes.data() + body + 2 * i));
      return clip;
    }
    // A chunk other than data that runs past the end leaves nowhere to continue from.
    if (size > available) break;
    at = body + size + (size & 1);  // chunks are padded to an even length
  }
  return fail("WAV file has no data chunk");
}

PcmClip convert_clip(const PcmClip& clip, std::uint16_t channels, std::uint32_t sample_rate) {
  if (clip.channels == channels && clip.sample_rate == sample_rate) return clip;
  if (clip.channels == 0 || channels == 0 || clip.sample_rate == 0 || sample_rate == 0) return {sample_rate, channels, {}};
  const std::size_t in_frames = clip.samples.size() / clip.channels;
  // Rounds down; an empty clip gives zero frames, so the loop never evaluates in_frames - 1 on
  // zero.
  const auto out_frames = static_cast<std::size_t>(
      static_cast<double>(in_frames) * sample_rate / clip.sample_rate);
  PcmClip out{sample_rate, channels, std::vector<std::int16_t>(out_frames * channels)};
  const double step = static_cast<double>(clip.sample_rate) / sample_rate;
  for (std::size_t i = 0; i < out_frames; ++i) {
    const double pos = static_cast<double>(i) * step;
    // Doubling 100 frames from 24000 to 48000 Hz makes step 0.5: output frame 1 lies midway
    // between inputs 0 and 1, while frame 199 (position 99.5) has both neighbours clamped to 99
    // and repeats it.
    const auto i0 = std::min(static_cast<std::size_t>(pos), in_frames - 1);
    const std::size_t i1 = std::min(i0 + 1, in_frames - 1);
    const double frac = pos - static_cast<double>(i0);
    for (std::uint16_t c = 0; c < channels; ++c) {
      // With fewer output channels the surplus source channels are dropped, not mixed.
      const std::uint16_t src = std::min<std::uint16_t>(c, clip.channels - 1);
      const double a = clip.samples[i0 * clip.channels + src], b = clip.samples[i1 * clip.channels + src];
      out.samples[i * channels + c] = static_cast<std::int16_t>(std::lround(a + (b - a) * frac));
    }
  }
  return out;
}

struct OutputSink::Impl {
  snd_pcm_t* pcm = nullptr;
  ~Impl() {
    if (pcm) {
      // Drop discards queued frames instead of waiting for them to play out.
      snd_pcm_drop(pcm);
      snd_pcm_close(pcm);
    }
  }
};

OutputSink::OutputSink(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OutputSink::OutputSink(OutputSink&&) noexcept = default;
OutputSink& OutputSink::operator=(OutputSink&&) noexcept = default;
OutputSink::~OutputSink() = default;

Result<OutputSink> OutputSink::open_default() {
  quiet_alsa_library_errors();
  auto impl = std::make_unique<Impl>();
  int rc = snd_pcm_open(&impl->pcm, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
  if (rc < 0) {
    // Keeps Impl's destructor from closing a handle that never opened.
    impl->pcm = nullptr;
    return fail("No audio output device: {}", snd_strerror(rc));
  }
  // Writes may wait for room in the buffer: that happens on the caller's own thread.
  snd_pcm_nonblock(impl->pcm, 0);
  return OutputSink(std::move(impl));
}

Result<void> OutputSink::play(const PcmClip& clip) {
  if (!impl_ || !impl_->pcm) return fail("Audio output is closed");
  if (clip.channels == 0 || clip.sample_rate == 0) return fail("Audio clip has no format");
  snd_pcm_t* p = impl_->pcm;
  snd_pcm_hw_params_t* h = nullptr;
  snd_pcm_hw_params_alloca(&h);
  unsigned channels = clip.channels, rate = clip.sample_rate, buffer_us = 250000;
  int dir = 0;
  // The first failure skips the remaining steps and keeps its code for the message. The "near"
  // calls overwrite channels and rate with what the device accepts.
  int rc = snd_pcm_hw_params_any(p, h);
  if (rc >= 0) rc = snd_pcm_hw_params_set_access(p, h, SND_PCM_ACCESS_RW_INTERLEAVED);
  if (rc >= 0) rc = snd_pcm_hw_params_set_format(p, h, SND_PCM_FORMAT_S16_LE);
  if (rc >= 0) rc = snd_pcm_hw_params_set_channels_near(p, h, &channels);
  if (rc >= 0) rc = snd_pcm_hw_params_set_rate_near(p, h, &rate, &dir);
  if (rc >= 0) rc = snd_pcm_hw_params_set_buffer_time_near(p, h, &buffer_us, &dir);
  if (rc >= 0) rc = snd_pcm_hw_params(p, h);
  if (rc < 0) return fail("Audio output cannot be configured: {}", snd_strerror(rc));

  const PcmClip fitted = convert_clip(clip, static_cast<std::uint16_t>(channels), rate);
  const std::int16_t* data = fitted.samples.data();
  // ALSA counts frames, the vector counts samples.
  auto left = static_cast<snd_pcm_uframes_t>(fitted.samples.size() / channels);
  while (left > 0) {
    snd_pcm_sframes_t n = snd_pcm_writei(p, data, left);
    if (n == -EPIPE || n == -ESTRPIPE || n == -EINTR) {
      // After an underrun, suspend or interrupt, a successful recovery retries the same frames, as
      // data and left have not moved; otherwise the original error is reported.
      if (snd_pcm_recover(p, static_cast<int>(n), 1) == 0) continue;
    }
    if (n < 0) return fail("Audio output failed: {}", snd_strerror(static_cast<int>(n)));
    // A write may take only part of the frames, so advance by what it accepted.
    data += static_cast<std::size_t>(n) * channels;
    left -= static_cast<snd_pcm_uframes_t>(n);
  }
  // A clip shorter than the start threshold would otherwise wait for more frames.
  if (snd_pcm_state(p) == SND_PCM_STATE_PREPARED) snd_pcm_start(p);
  return {};
}

}  // namespace mirovane::platform
