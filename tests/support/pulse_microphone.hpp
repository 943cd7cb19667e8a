// A microphone that runs in real time, as a desktop's does: a private PulseAudio server
// with two null sinks ("speaker", the default output, and "mic", whose monitor is the
// default input), and the ALSA configuration that sends the program's default devices to
// it. ALSA's file plugin is not paced: a program reads a whole file at once, which
// measures a flood, not a dictation. The server is ended by its id when the object goes.
#pragma once

#include <filesystem>
#include <string>

#include "support/environment.hpp"

namespace mirovane::test {

class PulseMicrophone {
 public:
  // Starts the server (PULSE_SERVER names it while the object lives) and waits for it.
  PulseMicrophone();
  ~PulseMicrophone();
  PulseMicrophone(const PulseMicrophone&) = delete;
  PulseMicrophone& operator=(const PulseMicrophone&) = delete;

  // The ALSA configuration for the program (AlsaTestConfig's text).
  static std::string alsa_config();
  // Plays raw 16-bit little-endian mono samples at 48000 Hz into the microphone, as
  // fast as it hears them; the process ends at the end of the file.
  ChildProcess play(const std::filesystem::path& raw_s16_mono_48k) const;

 private:
  TempDir dir_;
  ScopedEnv env_;
  ChildProcess server_;
};

}  // namespace mirovane::test
