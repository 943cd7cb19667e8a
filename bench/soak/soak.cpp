// A day of dictation in minutes: the real client, signed in against the loopback back end
// with its window open, takes N short dictations at a chosen pace. Each one holds the
// shortcut on the X server's own keyboard device while speech plays into a microphone
// that runs in real time (a private PulseAudio server); the back end answers with a
// transcription after a few audio frames and its polished rewrite a few frames later; the
// text lands in a GTK 3 text view. Every few dictations it prints whether the client
// lives, how many passages arrived exactly, and the client's threads, descriptors and
// resident memory (its web processes' too). Exits 1 on a crash or a passage typed wrong.
//
//   bench_soak [--dictations N] [--every-ms MS] [--hold-ms MS] [--report-every K]
//              [--transcript-after FRAMES] [--polish-after FRAMES] [--receiver-busy-ms MS]
//              [--plain] [--client PATH]
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fake_backend/fake_backend.hpp"
#include "platform/json_record.hpp"
#include "support/desktop_bus.hpp"
#include "support/environment.hpp"
#include "support/program_rig.hpp"
#include "support/pulse_microphone.hpp"
#include "support/private_desktop.hpp"
#include "support/receiving_apps.hpp"
#include "support/x11_rig.hpp"

namespace mirovane {
namespace {
using namespace mirovane::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Options {
  int dictations = 200;
  int every_ms = 4500;
  int hold_ms = 3000;
  int report_every = 20;
  int transcript_after = 3;
  int polish_after = 7;
  int receiver_busy_ms = 0;
  bool plain = false;  // ASCII results only: no spare keys
  std::string client;  // another build of the client; empty: this tree's
};

Options parse(int argc, char** argv) {
  Options o;
  std::map<std::string, int*> numbers{{"--dictations", &o.dictations},         {"--every-ms", &o.every_ms},
                                      {"--hold-ms", &o.hold_ms},               {"--report-every", &o.report_every},
                                      {"--transcript-after", &o.transcript_after}, {"--polish-after", &o.polish_after},
                                      {"--receiver-busy-ms", &o.receiver_busy_ms}};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--plain") {
      o.plain = true;
    } else if (a == "--client" && i + 1 < argc) {
      o.client = argv[++i];
    } else if (numbers.count(a) && i + 1 < argc) {
      *numbers[a] = std::stoi(argv[++i]);
    } else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      std::exit(2);
    }
  }
  return o;
}

// What the back end sends for dictation n: the transcription, then its polished form.
std::string transcription(int n) { return fmt::format("soak {} the quick brown fox", n); }
std::string polish(int n, bool plain) {
  return plain ? fmt::format("Soak {}: the quick brown fox.", n) : fmt::format("Soak {}: the quick brown fox — déjà vu.", n);
}

// One process's figures from /proc.
struct Figures {
  long threads = 0, descriptors = 0, rss_kb = 0;
};
Figures figures_of(int pid) {
  Figures f;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) f.threads = std::stol(line.substr(8));
    if (line.rfind("VmRSS:", 0) == 0) f.rss_kb = std::stol(line.substr(6));
  }
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++f.descriptors;
    closedir(d);
  }
  return f;
}

// The children of `pid` (the web and network processes of the client) with their names.
std::vector<std::pair<int, std::string>> children_of(int pid) {
  std::vector<std::pair<int, std::string>> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    int child = std::atoi(e->d_name);
    if (child <= 0) continue;
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state;
    int parent = 0;
    rest >> state >> parent;
    if (parent == pid) out.emplace_back(child, text.substr(text.find('(') + 1, close - text.find('(') - 1));
  }
  closedir(d);
  return out;
}

std::string last_lines(const std::string& text, int n) {
  auto at = text.size();
  for (int i = 0; i <= n && at != std::string::npos && at > 0; ++i) at = text.rfind('\n', at - 1);
  return at == std::string::npos ? text : text.substr(at + 1);
}

int soak(const Options& o) {
  ProgramBinary desk;
  PulseMicrophone microphone;
  desk.use_microphone(PulseMicrophone::alsa_config());
  desk.store_settings();
  // The demo account: the page fetches its figures after every result, as a signed-in one does.
  desk.store_demo_sign_in();

  // Which dictation the back end is answering (set at each press), and each open
  // connection's audio frames so far, by its peer (stable while the connection lasts).
  std::atomic<int> current{0};
  auto frames = std::make_shared<std::pair<std::mutex, std::map<const void*, int>>>();
  const bool plain = o.plain;
  desk.backend().on_ws("/ws/transcribe", {.on_frame = [&current, frames, o, plain](WsPeer& peer, const WsFrame& frame) {
                         std::unique_lock l(frames->first);
                         if (!frame.binary) {  // the done message
                           frames->second.erase(&peer);
                           l.unlock();
                           peer.close(1000);
                           return;
                         }
                         int n = ++frames->second[&peer];
                         l.unlock();
                         const int k = current.load();
                         if (n == o.transcript_after)
                           peer.send_text(json::Json{{"type", "transcription"}, {"text", transcription(k)}}.dump());
                         if (n == o.polish_after) peer.send_text(json::Json{{"type", "polish"}, {"text", polish(k, plain)}}.dump());
                       }});

  auto speech = spoken_raw(desk.work(), "the quick brown fox jumps over the lazy dog and runs away", 48000, false, 0.2);
  write_file(desk.work() / "speech.raw", speech);
  // A recorder keeps the microphone's source running, so a capture starts at once.
  ChildProcess recorder = ChildProcess::spawn({"parec", "-d", "mic.monitor", "--raw"}, {}, "/dev/null");

  std::unique_ptr<ReceivingApp> receiver =
      ReceivingApp::start(AppKind::Gtk, std::chrono::milliseconds(o.receiver_busy_ms));
  ProgramBinary::Launch how;
  if (!o.client.empty()) how.binary = o.client;
  ChildProcess client = desk.start("client.log", how);
  auto log = [&] { return desk.log("client.log"); };
  if (!desk.tray().wait_for_item(kPatience) || !desk.sign_in_restored("client.log")) {
    std::fprintf(stderr, "the client did not get ready:\n%s\n", last_lines(log(), 40).c_str());
    return 1;
  }
  receiver->focus();
  PhysicalKeyboard keys;

  std::printf("soak: %d dictations, one every %d ms, held %d ms, %s results; client pid %d; load %s\n", o.dictations,
              o.every_ms, o.hold_ms, plain ? "ASCII" : "non-layout", client.pid(), bench::load_average().c_str());
  std::printf("%10s %8s %6s %6s %8s %4s %8s %12s %9s\n", "dictation", "elapsed", "exact", "wrong", "threads", "fds",
              "rss MB", "web rss MB", "load");
  std::fflush(stdout);

  const auto start = Clock::now();
  std::string expected;
  int exact = 0, wrong = 0;
  for (int n = 1; n <= o.dictations; ++n) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(static_cast<long>(o.every_ms) * (n - 1)));
    current = n;
    ChildProcess speaking = microphone.play(desk.work() / "speech.raw");
    keys.down("LFSH");
    keys.down("AC01");
    std::this_thread::sleep_for(std::chrono::milliseconds(o.hold_ms));
    keys.up("AC01");
    keys.up("LFSH");
    speaking.terminate();

    // The polish and the release's space, after what came before.
    expected += polish(n, plain) + " ";
    const auto deadline = start + std::chrono::milliseconds(static_cast<long>(o.every_ms) * n) + 20s;
    bool arrived = wait_until([&] { return receiver->text() == expected || !client.running(); },
                              std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!client.running()) {
      auto status = client.wait_for(1s);
      std::printf("CRASH at dictation %d after %.0f s: exit status %d\n%s\n", n,
                  std::chrono::duration<double>(Clock::now() - start).count(), status.value_or(-1),
                  last_lines(log(), 40).c_str());
      return 1;
    }
    if (arrived) {
      ++exact;
    } else {
      ++wrong;
      std::printf("dictation %d typed wrong: %s\n", n, first_difference(receiver->text(), expected).c_str());
    }
    if (!arrived || n % o.report_every == 0 || n == o.dictations) {
      receiver->clear();
      expected.clear();
    }
    if (n % o.report_every == 0 || n == o.dictations) {
      Figures own = figures_of(client.pid());
      long web_kb = 0;
      for (auto& [pid, name] : children_of(client.pid()))
        if (name.find("WebKit") != std::string::npos) web_kb += figures_of(pid).rss_kb;
      std::printf("%10d %7.0fs %6d %6d %8ld %4ld %8.1f %12.1f %9s\n", n,
                  std::chrono::duration<double>(Clock::now() - start).count(), exact, wrong, own.threads,
                  own.descriptors, own.rss_kb / 1024.0, web_kb / 1024.0, bench::load_average().c_str());
      std::fflush(stdout);
    }
  }
  std::printf("soak: %d of %d dictations exact, no crash\n", exact, o.dictations);
  client.terminate();
  return wrong == 0 ? 0 : 1;
}

}  // namespace
}  // namespace mirovane

int main(int argc, char** argv) { return mirovane::soak(mirovane::parse(argc, argv)); }
