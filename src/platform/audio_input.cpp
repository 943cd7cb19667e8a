/*
 * Finds ALSA capture devices, works out a configuration for one, and streams its samples to a
 * callback. A build call opens and configures the device through open_stream, play starts it
 * together with a capture thread, and run then loops there between a nonblocking read, a bounded
 * wait and the callback. stop sets a flag, rings an eventfd, joins the thread and only then closes
 * the device, so the two threads do not use the handle at once. Callbacks run on the capture
 * thread, and a slow one delays the next read.
 */
#include "platform/audio_input.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>
#include <variant>
#include <vector>

#include <alsa/asoundlib.h>

#include "platform/alsa_errors.hpp"
#include "platform/handle.hpp"
#include "platform/log.hpp"

namespace mirovane::platform {
namespace {
const log::Logger input_log{"mirovane_client_lib::audio"};

using Pcm = Owned<snd_pcm_t, snd_pcm_close>;
using HwParams = Owned<snd_pcm_hw_params_t, snd_pcm_hw_params_free>;

struct FormatPair {
  SampleFormat ours;
  snd_pcm_format_t alsa;
};
// Preference order for the default configuration.
constexpr FormatPair kFormats[] = {
    {SampleFormat::F32, SND_PCM_FORMAT_FLOAT_LE}, {SampleFormat::I16, SND_PCM_FORMAT_S16_LE},
    {SampleFormat::I32, SND_PCM_FORMAT_S32_LE},   {SampleFormat::I24, SND_PCM_FORMAT_S24_LE},
    {SampleFormat::F64, SND_PCM_FORMAT_FLOAT64_LE}, {SampleFormat::U8, SND_PCM_FORMAT_U8},
    {SampleFormat::I8, SND_PCM_FORMAT_S8},        {SampleFormat::U16, SND_PCM_FORMAT_U16_LE},
    {SampleFormat::U24, SND_PCM_FORMAT_U24_LE},   {SampleFormat::U32, SND_PCM_FORMAT_U32_LE},
};
// Tried in this order; the first also serves as the starting point when the device takes none of
// them.
constexpr unsigned kPreferredRates[] = {48000, 44100, 16000};

// I64 and U64 have no entry in the table, so they give nullopt and open_stream refuses them.
std::optional<snd_pcm_format_t> to_alsa(SampleFormat f) {
  for (const auto& p : kFormats)
    if (p.ours == f) return p.alsa;
  return std::nullopt;
}

// Nonblocking mode matters twice: opening a busy device returns an error instead of waiting, and
// reads answer -EAGAIN when no samples are there, which is what lets run wait in a way stop can
// end.
Result<Pcm> open_capture(const std::string& name) {
  quiet_alsa_library_errors();
  snd_pcm_t* raw = nullptr;
  int rc = snd_pcm_open(&raw, name.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
  if (rc < 0) return fail(alsa_error_kind(rc), "Could not open audio input '{}': {}", name, snd_strerror(rc));
  return Pcm(raw);
}

// Starts from the full configuration space of the device; callers test against it or narrow it
// step by step.
Result<HwParams> all_params(snd_pcm_t* pcm, const std::string& name) {
  snd_pcm_hw_params_t* raw = nullptr;
  if (snd_pcm_hw_params_malloc(&raw) < 0) return fail("Out of memory for audio parameters");
  HwParams hw(raw);
  int rc = snd_pcm_hw_params_any(pcm, hw.get());
  if (rc < 0) return fail("Could not read the configurations of audio input '{}': {}", name, snd_strerror(rc));
  return hw;
}

}  // namespace

std::string_view sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I24: return "I24";
    case SampleFormat::I32: return "I32";
    case SampleFormat::I64: return "I64";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::U24: return "U24";
    case SampleFormat::U32: return "U32";
    case SampleFormat::U64: return "U64";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
  }
  // Reached only by a value outside the enumeration.
  return "?";
}

// Opens the device just to question it; nothing is installed on it, and the handle is closed on
// return. A later build call opens it again, so the answer can be out of date by then.
Result<StreamConfig> InputDevice::default_input_config() const {
  auto pcm = open_capture(name_);
  if (!pcm) return tl::make_unexpected(pcm.error());
  auto hw = all_params(pcm->get(), name_);
  if (!hw) return tl::make_unexpected(hw.error());
  snd_pcm_t* p = pcm->get();

  StreamConfig config;
  bool have_format = false;
  for (const auto& f : kFormats) {
    // The test functions answer 0 for a supported value and leave the configuration space as it
    // was.
    if (snd_pcm_hw_params_test_format(p, hw->get(), f.alsa) == 0) {
      config.format = f.ours;
      have_format = true;
      break;
    }
  }
  if (!have_format) return fail("Audio input '{}' offers no linear sample format", name_);

  unsigned rate = 0;
  for (unsigned r : kPreferredRates) {
    if (snd_pcm_hw_params_test_rate(p, hw->get(), r, 0) == 0) {
      rate = r;
      break;
    }
  }
  // No preferred rate fits, so ask for the nearest to 48000. ALSA writes its choice back into
  // `rate`: a device fixed at 32000 Hz yields 32000.
  if (rate == 0) {
    rate = kPreferredRates[0];
    int dir = 0;
    int rc = snd_pcm_hw_params_set_rate_near(p, hw->get(), &rate, &dir);
    if (rc < 0) return fail("Audio input '{}' offers no sample rate: {}", name_, snd_strerror(rc));
  }
  config.sample_rate = rate;

  unsigned channels = 0;
  // The fewest channels the device offers: a range of 1 to 2 gives mono, while a device fixed at 2
  // gives stereo.
  int rc = snd_pcm_hw_params_get_channels_min(hw->get(), &channels);
  if (rc < 0) return fail("Audio input '{}' offers no channel count: {}", name_, snd_strerror(rc));
  config.channels = static_cast<std::uint16_t>(channels == 0 ? 1 : channels);
  return config;
}

// Lists the names ALSA knows for PCM devices, keeping those that can capture. A listed name is not
// opened here, so it may still fail to open later.
Result<std::vector<InputDevice>> input_devices() {
  quiet_alsa_library_errors();
  void** hints = nullptr;
  // Card -1 asks for the devices of all cards.
  int rc = snd_device_name_hint(-1, "pcm", &hints);
  if (rc < 0) return fail("Could not list audio devices: {}", snd_strerror(rc));
  std::vector<InputDevice> devices;
  // The hint array ends with a null pointer.
  for (void** h = hints; *h; ++h) {
    char* name = snd_device_name_get_hint(*h, "NAME");
    char* ioid = snd_device_name_get_hint(*h, "IOID");
    // No IOID means the device plays and captures.
    if (name && (!ioid || std::string_view(ioid) == "Input")) devices.emplace_back(name);
    // ALSA hands these strings over as malloc'd memory; either may be null, which free accepts.
    std::free(name);
    std::free(ioid);
  }
  snd_device_name_free_hint(hints);
  return devices;
}

// Proves that "default" can be captured from by opening it and closing it again. The reason for a
// failure is lost: a busy or refused device looks the same as none.
std::optional<InputDevice> default_input_device() {
  auto pcm = open_capture("default");
  if (!pcm) return std::nullopt;
  return InputDevice("default");
}

// The state behind a stream. It lives on the heap at a fixed address because the capture thread
// keeps a raw pointer to it, so moving the InputStream does not disturb a running capture.
struct InputStream::Impl {
  Pcm pcm;
  std::string name;
  unsigned channels = 0;
  snd_pcm_uframes_t period = 0;
  // The alternative held decides the sample type: play picks run<float> or run<int16_t> by it, so
  // it must agree with the format the device was opened with.
  std::variant<F32Callback, I16Callback> on_data;
  StreamErrorCallback on_error;
  std::atomic<bool> stopping{false};
  // Rung by stop(): the capture thread waits on it beside the device, so that stopping
  // never waits for a device that has not delivered yet.
  int wake = -1;
  std::vector<pollfd> fds;
  std::thread thread;

  ~Impl() {
    // Closed here and not in stop(), which still writes to it.
    if (wake >= 0) close(wake);
  }

  // Waits at most `ms` for the device, or until stop() rings: 0 to read again, or a
  // negative error code as snd_pcm_wait gives them. snd_pcm_wait itself cannot be
  // ended from outside, and with the PulseAudio plugin it went on past its timeout
  // until the first samples came, seconds on a source slow to start.
  int wait_for_input(int ms) {
    snd_pcm_t* p = pcm.get();
    int n = snd_pcm_poll_descriptors_count(p);
    // Without descriptors or an eventfd, fall back to ALSA's own wait. Its positive "ready" answer
    // becomes 0, while errors stay negative.
    if (n <= 0 || wake < 0) return std::min(snd_pcm_wait(p, ms), 0);
    fds.resize(static_cast<std::size_t>(n) + 1);
    n = snd_pcm_poll_descriptors(p, fds.data(), static_cast<unsigned>(n));
    if (n < 0) return n;
    // The eventfd takes the slot after the device's n descriptors, the same index that is checked
    // after poll.
    fds[static_cast<std::size_t>(n)] = {wake, POLLIN, 0};
    int ready = poll(fds.data(), static_cast<nfds_t>(n) + 1, ms);
    if (ready < 0) return errno == EINTR ? 0 : -errno;
    // A timeout and a ring both return 0; run then tests `stopping` before it reads again.
    if (ready == 0 || fds[static_cast<std::size_t>(n)].revents) return 0;
    unsigned short revents = 0;
    // ALSA plugins may use descriptors whose raw events mean something else, so the library has to
    // translate them.
    int rc = snd_pcm_poll_descriptors_revents(p, fds.data(), static_cast<unsigned>(n), &revents);
    if (rc < 0) return rc;
    if (!(revents & (POLLERR | POLLNVAL))) return 0;
    // poll tells only that something is wrong; the state tells what. run recovers from -EPIPE and
    // -ESTRPIPE, while -ENODEV and -EIO end the capture.
    switch (snd_pcm_state(p)) {
      case SND_PCM_STATE_XRUN: return -EPIPE;
      case SND_PCM_STATE_SUSPENDED: return -ESTRPIPE;
      case SND_PCM_STATE_DISCONNECTED: return -ENODEV;
      default: return -EIO;
    }
  }

  template <class Sample, class Callback>
  void run(const Callback& cb) {
    // Room for one period of interleaved samples: 960 frames of 2 channels make 1920.
    std::vector<Sample> buf(period * channels);
    while (!stopping.load(std::memory_order_relaxed)) {
      snd_pcm_sframes_t got = snd_pcm_readi(pcm.get(), buf.data(), period);
      if (got == -EAGAIN) {
        // Bounded to 50 ms, so the flag is looked at again even if no ring arrives.
        int w = wait_for_input(50);
        if (w >= 0) continue;
        got = w;
      }
      if (got < 0) {
        if (got == -EPIPE || got == -ESTRPIPE || got == -EINTR) {
          // An overrun loses samples but the device goes on: start again quietly.
          input_log.debug("Audio input '{}' recovers from: {}", name, snd_strerror(static_cast<int>(got)));
          // The last argument keeps ALSA from printing its own message. Recovery leaves the device
          // prepared but not running, hence the start after it.
          if (snd_pcm_recover(pcm.get(), static_cast<int>(got), 1) == 0) {
            snd_pcm_start(pcm.get());
            continue;
          }
        }
        // Reported once, after which the thread ends; other errors, and a failed recovery, arrive
        // here.
        report(fmt::format("Audio input '{}' failed: {}", name, snd_strerror(static_cast<int>(got))));
        return;
      }
      if (got == 0) continue;
      try {
        // `got` counts frames, not samples, and may be less than a period: 480 frames of 2
        // channels pass on 960 samples.
        cb(std::span<const Sample>(buf.data(), static_cast<std::size_t>(got) * channels));
      } catch (const std::exception& e) {
        // An exception leaving the thread's function would terminate the program; the chunk is
        // given up and capture goes on.
        input_log.debug("Audio data callback threw: {}", e.what());
      } catch (...) {
        input_log.debug("Audio data callback threw");
      }
    }
  }

  void report(std::string text) {
    if (!on_error) return;
    try {
      on_error(Error{std::move(text)});
    } catch (...) {
      input_log.debug("Audio error callback threw");
    }
  }

  void stop() {
    // Set before the ring, so that a thread woken by it finds the flag up.
    stopping.store(true);
    if (wake >= 0) {
      const std::uint64_t one = 1;
      (void)!write(wake, &one, sizeof one);
    }
    if (thread.joinable()) {
      if (thread.get_id() == std::this_thread::get_id()) thread.detach();
      else thread.join();
    }
    // Only after the join, as the thread reads from this handle until it ends. Pending samples are
    // discarded, and the empty handle makes a later play() fail as closed.
    if (pcm) snd_pcm_drop(pcm.get());
    pcm.reset();
  }
};

namespace {

// Opens and configures the device but starts nothing. The callbacks are still unset in the result;
// the build functions fill them in.
Result<std::unique_ptr<InputStream::Impl>> open_stream(const InputDevice& device, const StreamConfig& config) {
  auto format = to_alsa(config.format);
  if (!format) return fail("Audio input cannot capture {} samples", sample_format_name(config.format));
  if (config.channels == 0 || config.sample_rate == 0)
    return fail("Invalid audio input configuration: {} channels at {} Hz", config.channels, config.sample_rate);
  auto pcm = open_capture(device.name());
  if (!pcm) return tl::make_unexpected(pcm.error());
  auto hw = all_params(pcm->get(), device.name());
  if (!hw) return tl::make_unexpected(hw.error());
  snd_pcm_t* p = pcm->get();
  snd_pcm_hw_params_t* h = hw->get();

  // Turns a failed ALSA call into an error naming the setting. The `if (r)` chain below stops at
  // the first failure, so that one is reported.
  auto step = [&](const char* what, int rc) -> Result<void> {
    if (rc < 0) return fail("Could not set {} on audio input '{}': {}", what, device.name(), snd_strerror(rc));
    return {};
  };
  // About 20 ms per period and four periods of buffer.
  snd_pcm_uframes_t period = std::max<snd_pcm_uframes_t>(config.sample_rate / 50, 32);
  // At 48000 Hz this asks for 960 and 3840 frames. The "near" calls below replace both with what
  // the device grants.
  snd_pcm_uframes_t buffer = period * 4;
  int dir = 0;
  Result<void> r = step("the access mode", snd_pcm_hw_params_set_access(p, h, SND_PCM_ACCESS_RW_INTERLEAVED));
  if (r) r = step("the sample format", snd_pcm_hw_params_set_format(p, h, *format));
  if (r) r = step("the channel count", snd_pcm_hw_params_set_channels(p, h, config.channels));
  // Exact, not nearest: a rate the device lacks is an error, so the samples come at the rate the
  // caller was promised.
  if (r) r = step("the sample rate", snd_pcm_hw_params_set_rate(p, h, config.sample_rate, 0));
  if (r) r = step("the period size", snd_pcm_hw_params_set_period_size_near(p, h, &period, &dir));
  if (r) r = step("the buffer size", snd_pcm_hw_params_set_buffer_size_near(p, h, &buffer));
  if (r) r = step("the configuration", snd_pcm_hw_params(p, h));
  if (!r) return tl::make_unexpected(r.error());
  // Read back after installing, because run sizes its buffer and reads by the real period.
  snd_pcm_hw_params_get_period_size(h, &period, &dir);

  auto impl = std::make_unique<InputStream::Impl>();
  impl->pcm = std::move(*pcm);
  impl->name = device.name();
  impl->channels = config.channels;
  // A period of 0 would make run ask for no frames over and over.
  impl->period = period == 0 ? 1 : period;
  return impl;
}

}  // namespace

InputStream::InputStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
InputStream::InputStream(InputStream&&) noexcept = default;
InputStream& InputStream::operator=(InputStream&& o) noexcept {
  if (this != &o) {
    // The old capture must end first: destroying an Impl whose thread is still joinable would
    // terminate the program.
    stop();
    impl_ = std::move(o.impl_);
  }
  return *this;
}
InputStream::~InputStream() { stop(); }

Result<InputStream> InputStream::build_f32(const InputDevice& device, const StreamConfig& config,
                                           F32Callback on_data, StreamErrorCallback on_error) {
  // Checked before the device is opened, since run<float> would misread samples of another format.
  if (config.format != SampleFormat::F32) return fail("A float stream needs the F32 format");
  auto impl = open_stream(device, config);
  if (!impl) return tl::make_unexpected(impl.error());
  (*impl)->on_data = std::move(on_data);
  (*impl)->on_error = std::move(on_error);
  return InputStream(std::move(*impl));
}

Result<InputStream> InputStream::build_i16(const InputDevice& device, const StreamConfig& config,
                                           I16Callback on_data, StreamErrorCallback on_error) {
  if (config.format != SampleFormat::I16) return fail("An integer stream needs the I16 format");
  auto impl = open_stream(device, config);
  if (!impl) return tl::make_unexpected(impl.error());
  (*impl)->on_data = std::move(on_data);
  (*impl)->on_error = std::move(on_error);
  return InputStream(std::move(*impl));
}

Result<void> InputStream::play() {
  if (!impl_ || !impl_->pcm) return fail("Audio input stream is closed");
  // Already started: a second call changes nothing.
  if (impl_->thread.joinable()) return {};
  Impl* s = impl_.get();
  // Configuring the device left it prepared. Preparing it again is not harmless: the
  // PulseAudio plugin then makes its stream anew and reports the device ready before
  // any samples come, and a wait for them spins until they do.
  int rc = 0;
  if (snd_pcm_state(s->pcm.get()) != SND_PCM_STATE_PREPARED) rc = snd_pcm_prepare(s->pcm.get());
  if (rc >= 0) rc = snd_pcm_start(s->pcm.get());
  // Made before the thread starts, which reads `wake` without a lock. If this fails, `wake` stays
  // -1 and the wait falls back to snd_pcm_wait.
  if (rc >= 0 && s->wake < 0) s->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (rc < 0) return fail("Could not start audio input '{}': {}", s->name, snd_strerror(rc));
  try {
    s->thread = std::thread([s] {
      // Linux allows 15 characters in a thread name.
      pthread_setname_np(pthread_self(), "audio-capture");
      if (auto* f = std::get_if<F32Callback>(&s->on_data)) s->run<float>(*f);
      else s->run<std::int16_t>(std::get<I16Callback>(s->on_data));
    });
  } catch (const std::system_error& e) {
    // Stops the device again. It is then no longer prepared, so another play() prepares it before
    // starting.
    snd_pcm_drop(s->pcm.get());
    return fail("Could not start the audio capture thread: {}", e.what());
  }
  return {};
}

void InputStream::stop() {
  // A moved-from stream has no Impl, and its destructor comes through here too.
  if (impl_) impl_->stop();
}

}  // namespace mirovane::platform
