// The proof-of-work search against the machine's single-core SHA-256 rate as OpenSSL's
// own benchmark measures it on 32-byte messages (the size of every chained step).
// Goal: the search runs at 90 % of that rate or better.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>

#include <time.h>

#include "auth/captcha.hpp"

namespace {

// Hashes per second from `openssl speed -evp sha256 -bytes 32`; 0 when unavailable.
double openssl_rate() {
  static const double rate = [] {
    FILE* p = popen("openssl speed -evp sha256 -bytes 32 -seconds 2 2>/dev/null", "r");
    if (!p) return 0.0;
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    // The last line reads: "sha256   123456.78k" (thousands of bytes per second).
    std::istringstream lines(out);
    std::string line;
    double kbytes = 0;
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::string name, value;
      if (words >> name >> value && (name == "sha256" || name == "SHA256") && !value.empty() && value.back() == 'k')
        kbytes = std::stod(value.substr(0, value.size() - 1));
    }
    return kbytes * 1000.0 / 32.0;
  }();
  return rate;
}

// The search itself, as the command runs it: candidates in counter order at the default
// cost until the first key beginning with the byte 00, over eight challenges; a search
// that stops at counter n hashed (n + 1) × cost times. Processor time of this thread, as
// `openssl speed` counts its own (user time), so a busy machine changes neither much.
double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void BM_CaptchaSearch(benchmark::State& state) {
  const std::uint64_t cost = 5000;
  double seconds = 0, hashes = 0;
  for (auto _ : state) {
    for (int challenge = 0; challenge < 8; ++challenge) {
      mirovane::auth::CaptchaSearch search{std::string(16, static_cast<char>(0x11 + challenge)), std::string(16, '\x22'),
                                           cost, 32, "00"};
      const double start = thread_seconds();
      auto solution = mirovane::auth::search_captcha(search);
      seconds += thread_seconds() - start;
      if (!solution) return state.SkipWithError(solution.error().message.c_str());
      hashes += static_cast<double>(solution->counter + 1) * static_cast<double>(cost);
    }
  }
  double ours = hashes / seconds;
  double reference = openssl_rate();
  state.counters["search_hashes_per_s"] = ours;
  state.counters["openssl_hashes_per_s"] = reference;
  state.counters["ratio"] = reference > 0 ? ours / reference : 0;
  std::printf("search: %.0f SHA-256/s, openssl speed: %.0f SHA-256/s, ratio %.2f (goal >= 0.90)\n", ours, reference,
              reference > 0 ? ours / reference : 0.0);
}
BENCHMARK(BM_CaptchaSearch)->Iterations(3)->Unit(benchmark::kMillisecond);

// One candidate at the default cost.
void BM_DeriveKeyDefaultCost(benchmark::State& state) {
  std::string salt(16, 's'), data(20, 'n');
  for (auto _ : state) benchmark::DoNotOptimize(mirovane::auth::derive_key_sha256(salt, data, 5000, 32));
  state.counters["hashes_per_s"] = benchmark::Counter(5000.0 * static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DeriveKeyDefaultCost)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
