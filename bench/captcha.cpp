// The proof-of-work search against the machine's single-core SHA-256 rate as OpenSSL's
// own benchmark measures it on 32-byte messages (the size of every chained step).
// Goal: the search runs at 90 % of that rate or better.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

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
// that stops at counter n derived n + 1 keys of `cost` hashes each. Processor time of this
// thread, as `openssl speed` counts its own (user time), so a busy machine changes neither
// much. A typical challenge is 256 candidates, the mean for a one-byte prefix.
double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void BM_CaptchaSearch(benchmark::State& state) {
  const std::uint64_t cost = 5000;
  double seconds = 0, candidates = 0;
  for (auto _ : state) {
    for (int challenge = 0; challenge < 8; ++challenge) {
      mirovane::auth::CaptchaSearch search{std::string(16, static_cast<char>(0x11 + challenge)), std::string(16, '\x22'),
                                           cost, 32, "00"};
      const double start = thread_seconds();
      auto solution = mirovane::auth::search_captcha(search);
      seconds += thread_seconds() - start;
      if (!solution) return state.SkipWithError(solution.error().message.c_str());
      candidates += static_cast<double>(solution->counter) + 1;
    }
  }
  const double per_s = candidates / seconds;
  const double ours = per_s * static_cast<double>(cost);
  const double typical_ms = 256 / per_s * 1000;
  const double reference = openssl_rate();
  state.counters["candidates_per_s"] = per_s;
  state.counters["search_hashes_per_s"] = ours;
  state.counters["typical_challenge_ms"] = typical_ms;
  state.counters["openssl_hashes_per_s"] = reference;
  state.counters["ratio"] = reference > 0 ? ours / reference : 0;
  std::printf("search: %.0f candidates/s, %.0f SHA-256/s, typical challenge %.1f ms; openssl speed: %.0f SHA-256/s, "
              "ratio %.2f (goal >= 0.90)\n",
              per_s, ours, typical_ms, reference, reference > 0 ? ours / reference : 0.0);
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

// One chain of 32-byte steps through OpenSSL's EVP interface, each message the digest
// before it: what the search's chain would run at without the single-block compression.
void BM_Sha256ChainEvp(benchmark::State& state) {
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  unsigned char digest[32] = {};
  for (auto _ : state)
    for (int step = 0; step < 5000; ++step) EVP_Digest(digest, sizeof digest, digest, nullptr, md, nullptr);
  benchmark::DoNotOptimize(digest);
  EVP_MD_free(md);
  state.counters["hashes_per_s"] = benchmark::Counter(5000.0 * static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Sha256ChainEvp)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
