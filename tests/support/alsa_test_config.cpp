/*
 * Points the process at a throwaway ALSA configuration, composes the text of PCM definitions for
 * it, and makes raw speech samples by running espeak-ng and then sox. The device builders only
 * return text; it takes effect once it is passed to the constructor. Samples travel through files
 * in the caller's working directory and are read back whole.
 */
#include "support/alsa_test_config.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace mirovane::test {
namespace fs = std::filesystem;

AlsaTestConfig::AlsaTestConfig(const std::string& config) {
  const fs::path file = dir_.path() / "asound.conf";
  // The unnamed stream is closed at the end of this statement, so the text is on disk before the
  // variable names the file.
  std::ofstream(file) << config;
  env_.set("ALSA_CONFIG_PATH", file.string());
}

std::string AlsaTestConfig::file_device(const std::string& name, const fs::path& infile, const fs::path& outfile,
                                        bool hint) {
  std::string in = infile.empty() ? "" : "infile \"" + infile.string() + "\"; ";
  std::string out = outfile.empty() ? "/dev/null" : outfile.string();
  // The name and paths go between quotes as they are, so they must not hold a double quote
  // themselves.
  std::string text = "pcm.\"" + name + "\" { type file; slave.pcm { type null }; " + in + "file \"" + out +
                     "\"; format \"raw\"; ";
  if (hint) text += "hint { show on; description \"Test device " + name + "\" } ";
  return text + "}\n";
}

std::string AlsaTestConfig::output_only_device(const std::string& name) {
  // ALSA reads the direction mark from the end of the description.
  return "pcm." + name + " { type null; hint { show on; description \"Output only|IOIDOutput\" } }\n";
}

bool run_command(const std::vector<std::string>& argv) {
  auto child = ChildProcess::spawn(argv, {}, "/dev/null", "/dev/null");
  auto status = child.wait_for(std::chrono::seconds(30));
  // A timeout gives no status and a death by signal gives 128 plus the signal number, so both
  // count as failure.
  return status && *status == 0;
}

std::vector<std::uint8_t> spoken_raw(const fs::path& work_dir, const std::string& text, unsigned rate,
                                     bool float_samples, double silence_s) {
  const fs::path wav = work_dir / "speech.wav", raw = work_dir / "speech.raw";
  if (!run_command({"espeak-ng", "-w", wav.string(), text})) throw std::runtime_error("espeak-ng failed");
  std::vector<std::string> sox = {"sox", wav.string(), "-t", "raw", "-r", std::to_string(rate), "-c", "1"};
  if (float_samples) sox.insert(sox.end(), {"-e", "floating-point", "-b", "32"});
  else sox.insert(sox.end(), {"-e", "signed-integer", "-b", "16"});
  // The pad effect adds nothing in front and `silence_s` seconds at the end: 1.0 at 16000 Hz in
  // 16-bit adds 32000 bytes.
  sox.insert(sox.end(), {"-L", raw.string(), "pad", "0", std::to_string(silence_s)});
  if (!run_command(sox)) throw std::runtime_error("sox failed");
  return read_file(raw);
}

void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> read_file(const fs::path& path) {
  // A file that cannot be opened reads as an empty vector, just like an empty file.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace mirovane::test
