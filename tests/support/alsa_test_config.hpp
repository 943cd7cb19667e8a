// A private ALSA configuration for tests: ALSA_CONFIG_PATH points at a file written
// here while the object lives, so tests never reach real sound devices. Devices read
// and write plain files through ALSA's file plugin over a null device, which runs
// unpaced and repeats its last buffer past the end of the input: keep inputs short
// and end them with silence.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/environment.hpp"

namespace mirovane::test {

class AlsaTestConfig {
 public:
  // `config` is the whole configuration text.
  explicit AlsaTestConfig(const std::string& config);
  const std::filesystem::path& dir() const { return dir_.path(); }

  // A PCM named `name` that captures the raw samples of `infile` and plays into the
  // raw file `outfile` (either may be empty: capture gives silence, playback is
  // discarded). Listed as a device unless `hint` is false.
  static std::string file_device(const std::string& name, const std::filesystem::path& infile,
                                 const std::filesystem::path& outfile, bool hint = true);
  // A PCM that only plays (listed with the output-only mark).
  static std::string output_only_device(const std::string& name);

 private:
  TempDir dir_;
  ScopedEnv env_;
};

// Runs a command to its end (30 s at most); true on exit status 0.
bool run_command(const std::vector<std::string>& argv);

// Speech from espeak-ng as raw mono little-endian samples at `rate` Hz, float or
// 16-bit, followed by `silence_s` seconds of silence.
std::vector<std::uint8_t> spoken_raw(const std::filesystem::path& work_dir, const std::string& text,
                                     unsigned rate, bool float_samples, double silence_s = 1.0);

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> read_file(const std::filesystem::path& path);

}  // namespace mirovane::test
