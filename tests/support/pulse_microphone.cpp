/*
 * Runs a private PulseAudio server whose "mic" sink feeds the default source: what play() sends to
 * the sink, a recording program hears from its monitor. The constructor writes the server's
 * script, starts it and returns once it answers; PULSE_SERVER then leads clients started later to
 * it.
 */
#include "support/pulse_microphone.hpp"

#include <fstream>
#include <stdexcept>

#include "support/alsa_test_config.hpp"

namespace mirovane::test {

PulseMicrophone::PulseMicrophone() {
  const auto socket = dir_.path() / "native";
  const auto script = dir_.path() / "default.pa";
  std::ofstream(script) << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket.string() << "\n"
                        << "load-module module-null-sink sink_name=speaker rate=48000 channels=2\n"
                        << "load-module module-null-sink sink_name=mic rate=48000 channels=2\n"
                        << "set-default-sink speaker\n"
                        << "set-default-source mic.monitor\n";
  std::filesystem::create_directories(dir_.path() / "runtime");
  std::filesystem::permissions(dir_.path() / "runtime", std::filesystem::perms::owner_all);
  // Its own runtime and state folders, so it meets no other server of the machine.
  server_ = ChildProcess::spawn({"pulseaudio", "-n", "-F", script.string(), "--daemonize=no", "--exit-idle-time=-1",
                                 "--use-pid-file=no", "--disable-shm=yes"},
                                {{"XDG_RUNTIME_DIR", (dir_.path() / "runtime").string()},
                                 {"PULSE_STATE_PATH", (dir_.path() / "state").string()}},
                                "/dev/null", (dir_.path() / "server.log").string());
  env_.set("PULSE_SERVER", "unix:" + socket.string());
  // pactl finds the server through PULSE_SERVER, so the variable has to be set before this wait.
  if (!wait_until([&] { return run_command({"pactl", "info"}); }, kPatience))
    throw std::runtime_error("the private PulseAudio server did not start");
}

// Members go in reverse order: the server first, then the variable, and last the folder that holds
// its socket and log.
PulseMicrophone::~PulseMicrophone() = default;

std::string PulseMicrophone::alsa_config() { return "pcm.!default { type pulse }\nctl.!default { type pulse }\n"; }

// The sink is named because the default one is "speaker", whose monitor is not the default source.
ChildProcess PulseMicrophone::play(const std::filesystem::path& raw) const {
  return ChildProcess::spawn({"pacat", "--playback", "--latency-msec=20", "-d", "mic", "--format=s16le", "--rate=48000",
                              "--channels=1", "--raw", raw.string()},
                             {}, "/dev/null", "/dev/null");
}

}  // namespace mirovane::test
