// When a tone's samples reach the sound device: every playback write of the program passes
// through the snd_pcm_writei defined here first (the executable's definition wins over the
// library's), and the first write after a moment is the start of a tone. Include it in
// one source file of a benchmark that runs the program in its own process.
#pragma once

#include <alsa/asoundlib.h>
#include <dlfcn.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "support/private_desktop.hpp"

namespace mirovane::bench {

inline std::mutex tone_mutex;
inline std::vector<double> tone_writes;

// The first write at or after `since` (monotonic_ms), waiting up to `within` for it.
inline std::optional<double> first_tone_after(double since,
                                              std::chrono::milliseconds within = std::chrono::seconds(2)) {
  const auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    {
      std::scoped_lock l(tone_mutex);
      for (double t : tone_writes)
        if (t >= since) return t;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return std::nullopt;
}

}  // namespace mirovane::bench

extern "C" snd_pcm_sframes_t snd_pcm_writei(snd_pcm_t* pcm, const void* buffer, snd_pcm_uframes_t size) {
  {
    std::scoped_lock l(mirovane::bench::tone_mutex);
    mirovane::bench::tone_writes.push_back(mirovane::bench::monotonic_ms());
  }
  using Write = snd_pcm_sframes_t (*)(snd_pcm_t*, const void*, snd_pcm_uframes_t);
  static const auto real = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "snd_pcm_writei"));
  return real(pcm, buffer, size);
}
