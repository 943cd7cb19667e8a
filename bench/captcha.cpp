// The proof-of-work search against the machine's single-core SHA-256 rate as OpenSSL's
// own benchmark measures it on 32-byte messages (the size of every chained step).
// Goal: the search runs at 90 % of that rate or better.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>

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

// The search's own work per candidate: one derivation at the default cost, each with a
// new counter, as the search loop does it.
void BM_CaptchaSearch(benchmark::State& state) {
  const std::uint64_t cost = 5000;
  const std::string salt(16, '\x22');
  std::string data(16, '\x11');
  data.append(4, '\0');
  const int candidates = 400;
  double seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < candidates; ++i) {
      data[19] = static_cast<char>(i);
      data[18] = static_cast<char>(i >> 8);
      benchmark::DoNotOptimize(mirovane::auth::derive_key_sha256(salt, data, cost, 32));
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  double ours = static_cast<double>(state.iterations()) * candidates * static_cast<double>(cost) / seconds;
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
