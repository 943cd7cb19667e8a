#include "auth/captcha.hpp"

#define OPENSSL_SUPPRESS_DEPRECATED  // SHA256_Transform: the single-block compression
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "auth/server_address.hpp"
#include "platform/http.hpp"
#include "platform/log.hpp"

namespace mirovane::auth {
namespace {
const log::Logger captcha_log{"mirovane_client_lib::auth"};

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds kFetchTimeLimit{30};
// Iterations between clock reads inside one candidate: a few milliseconds of hashing.
constexpr std::uint64_t kIterationsPerClockRead = 1u << 16;

constexpr std::uint32_t kInitialState[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Repeated SHA-256 of a 32-byte digest. Such a message fills one block with fixed
// padding, so each step is one compression with no buffering or length bookkeeping.
class DigestChain {
 public:
  DigestChain() {
    block_.fill(0);
    block_[32] = 0x80;
    block_[62] = 0x01;  // message length: 256 bits
  }
  // Runs `steps` iterations on `digest` in place; false when the deadline passed first.
  bool run(unsigned char* digest, std::uint64_t steps, std::optional<Clock::time_point> deadline) {
    for (std::uint64_t i = 0; i < steps; ++i) {
      if (deadline && (i + 1) % kIterationsPerClockRead == 0 && Clock::now() > *deadline) return false;
      std::memcpy(block_.data(), digest, 32);
      std::memcpy(ctx_.h, kInitialState, sizeof kInitialState);
      SHA256_Transform(&ctx_, block_.data());
      for (int w = 0; w < 8; ++w) {
        std::uint32_t v = ctx_.h[w];
        digest[4 * w] = static_cast<unsigned char>(v >> 24);
        digest[4 * w + 1] = static_cast<unsigned char>(v >> 16);
        digest[4 * w + 2] = static_cast<unsigned char>(v >> 8);
        digest[4 * w + 3] = static_cast<unsigned char>(v);
      }
    }
    return true;
  }

 private:
  SHA256_CTX ctx_{};
  std::array<unsigned char, 64> block_;
};

// SHA-256 of a ‖ b: a candidate's first step.
void first_digest(std::string_view a, std::string_view b, unsigned char* out) {
  SHA256_CTX first;
  SHA256_Init(&first);
  SHA256_Update(&first, a.data(), a.size());
  SHA256_Update(&first, b.data(), b.size());
  SHA256_Final(out, &first);
}

// The search tries candidates in groups of kLanes. Each candidate's chain is a strict
// sequence of compressions, each waiting on the one before, while the chains of different
// candidates are independent: where the processor has AVX-512, the group's chains run side
// by side, one per lane of a 512-bit register, at about 3.5 times the rate of OpenSSL's
// single chain (bench_captcha). With 256-bit registers the gain measured against OpenSSL's
// code for the SHA extensions was small or none, so there each chain runs alone. Words
// stay in their big-endian value form from step to step (a digest is the next step's first
// eight message words), so no bytes are shuffled between compressions.
constexpr std::size_t kLanes = 16;

bool lanes_available() {
#if defined(__x86_64__)
  static const bool available = __builtin_cpu_supports("avx512f");
  return available;
#else
  return false;
#endif
}
using Lanes = std::uint32_t __attribute__((vector_size(4 * kLanes)));

constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

#if defined(__x86_64__)
#define MIROVANE_WIDE_LANES [[gnu::target("avx512f")]]
#else
#define MIROVANE_WIDE_LANES
#endif

template <int n>
MIROVANE_WIDE_LANES inline Lanes rotr(Lanes x) {
  return (x >> n) | (x << (32 - n));
}

// `steps` chained SHA-256 steps of every lane's digest, words[w][lane] holding word w.
MIROVANE_WIDE_LANES void chain_lanes(std::uint32_t (*words)[kLanes], std::uint64_t steps) {
  Lanes digest[8];
  for (int w = 0; w < 8; ++w) std::memcpy(&digest[w], words[w], sizeof(Lanes));
  for (std::uint64_t step = 0; step < steps; ++step) {
    Lanes m[64];
    for (int t = 0; t < 8; ++t) m[t] = digest[t];
    // The padding of a 32-byte message: one bit, zeros, and its length of 256 bits.
    m[8] = Lanes{} + 0x80000000u;
    for (int t = 9; t < 15; ++t) m[t] = Lanes{};
    m[15] = Lanes{} + 256u;
    for (int t = 16; t < 64; ++t) {
      Lanes s0 = rotr<7>(m[t - 15]) ^ rotr<18>(m[t - 15]) ^ (m[t - 15] >> 3);
      Lanes s1 = rotr<17>(m[t - 2]) ^ rotr<19>(m[t - 2]) ^ (m[t - 2] >> 10);
      m[t] = m[t - 16] + s0 + m[t - 7] + s1;
    }
    Lanes a = Lanes{} + kInitialState[0], b = Lanes{} + kInitialState[1], c = Lanes{} + kInitialState[2],
          d = Lanes{} + kInitialState[3], e = Lanes{} + kInitialState[4], f = Lanes{} + kInitialState[5],
          g = Lanes{} + kInitialState[6], h = Lanes{} + kInitialState[7];
    for (int t = 0; t < 64; ++t) {
      Lanes t1 = h + (rotr<6>(e) ^ rotr<11>(e) ^ rotr<25>(e)) + ((e & f) ^ (~e & g)) + kRound[t] + m[t];
      Lanes t2 = (rotr<2>(a) ^ rotr<13>(a) ^ rotr<22>(a)) + ((a & b) ^ (a & c) ^ (b & c));
      h = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
    }
    digest[0] = a + kInitialState[0], digest[1] = b + kInitialState[1], digest[2] = c + kInitialState[2];
    digest[3] = d + kInitialState[3], digest[4] = e + kInitialState[4], digest[5] = f + kInitialState[5];
    digest[6] = g + kInitialState[6], digest[7] = h + kInitialState[7];
  }
  for (int w = 0; w < 8; ++w) std::memcpy(words[w], &digest[w], sizeof(Lanes));
}
#undef MIROVANE_WIDE_LANES

// The keys of kLanes candidates, each from SHA-256 of a ‖ b[lane] and then `iterations` − 1
// chained steps; false when the deadline passed first.
bool derive_lanes(std::string_view a, const std::array<std::string, kLanes>& b, std::uint64_t iterations,
                  std::uint64_t key_length, DigestChain& chain, std::array<std::string, kLanes>& keys,
                  Clock::time_point deadline) {
  unsigned char digests[kLanes][32];
  for (std::size_t lane = 0; lane < kLanes; ++lane) first_digest(a, b[lane], digests[lane]);
  if (lanes_available()) {
    std::uint32_t words[8][kLanes];
    for (std::size_t lane = 0; lane < kLanes; ++lane)
      for (int w = 0; w < 8; ++w) {
        const unsigned char* d = digests[lane] + 4 * w;
        words[w][lane] = std::uint32_t{d[0]} << 24 | std::uint32_t{d[1]} << 16 | std::uint32_t{d[2]} << 8 | d[3];
      }
    for (std::uint64_t left = iterations - 1; left > 0;) {
      const std::uint64_t steps = std::min(left, kIterationsPerClockRead);
      chain_lanes(words, steps);
      left -= steps;
      if (left > 0 && Clock::now() > deadline) return false;
    }
    for (std::size_t lane = 0; lane < kLanes; ++lane)
      for (int w = 0; w < 8; ++w)
        for (int i = 0; i < 4; ++i) digests[lane][4 * w + i] = static_cast<unsigned char>(words[w][lane] >> (24 - 8 * i));
  } else {
    for (auto& digest : digests)
      if (!chain.run(digest, iterations - 1, deadline)) return false;
  }
  const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(key_length, 32));
  for (std::size_t lane = 0; lane < kLanes; ++lane) keys[lane].assign(reinterpret_cast<char*>(digests[lane]), length);
  return true;
}

constexpr char kHexDigits[] = "0123456789abcdef";

void hex_into(std::string_view bytes, std::string& out) {
  out.clear();
  for (unsigned char c : bytes) {
    out.push_back(kHexDigits[c >> 4]);
    out.push_back(kHexDigits[c & 15]);
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return fail("Odd number of digits");
  for (std::size_t i = 0; i < text.size(); ++i)
    if (hex_value(text[i]) < 0) return fail("Invalid character {:?} at position {}", text[i], i);
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2)
    out.push_back(static_cast<char>(hex_value(text[i]) * 16 + hex_value(text[i + 1])));
  return out;
}

std::uint64_t count_or(const json::Json& params, const char* key, std::uint64_t fallback) {
  if (!params.is_object()) return fallback;
  auto it = params.find(key);
  if (it == params.end()) return fallback;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return fallback;
}

std::optional<std::string> text_of(const json::Json& params, const char* key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

std::string derive_key_sha256(std::string_view a, std::string_view b, std::uint64_t iterations,
                              std::uint64_t key_length) {
  if (iterations == 0) return std::string();
  unsigned char digest[32];
  first_digest(a, b, digest);
  DigestChain().run(digest, iterations - 1, std::nullopt);
  return std::string(reinterpret_cast<char*>(digest), std::min<std::uint64_t>(key_length, 32));
}

Result<CaptchaSolution> search_captcha(const CaptchaSearch& search, Clock::duration limit) {
  const auto start = Clock::now();
  const auto deadline = start + limit;
  // Byte form when the prefix is whole hexadecimal bytes; otherwise the key's lower-case
  // hexadecimal text is compared with the prefix text.
  std::optional<std::string> byte_prefix;
  if (search.key_prefix.size() % 2 == 0)
    if (auto decoded = hex_decode(search.key_prefix)) byte_prefix = std::move(*decoded);

  auto matches = [&](const std::string& key, std::string& hex) {
    hex_into(key, hex);
    return byte_prefix ? key.size() >= byte_prefix->size() && key.compare(0, byte_prefix->size(), *byte_prefix) == 0
                       : hex.size() >= search.key_prefix.size() && hex.compare(0, search.key_prefix.size(), search.key_prefix) == 0;
  };
  auto solved = [&](std::uint64_t counter, std::string hex) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    captcha_log.info("[captcha] solved: counter={}, took {}ms", counter, ms);
    return CaptchaSolution{static_cast<std::uint32_t>(counter), std::move(hex)};
  };
  auto with_counter = [&](std::uint64_t counter) {
    std::string buffer = search.nonce;
    for (int shift = 24; shift >= 0; shift -= 8) buffer.push_back(static_cast<char>(counter >> shift));
    return buffer;
  };
  std::string hex;
  if (search.cost == 0) {
    // Every key is empty: nothing to hash, one candidate after another.
    for (std::uint64_t counter = 0; counter <= UINT32_MAX; ++counter) {
      if (counter % 1000 == 0 && Clock::now() > deadline) return fail("CAPTCHA: solve timeout");
      if (matches(std::string(), hex)) return solved(counter, hex);
    }
    return fail("CAPTCHA: no solution found");
  }
  // kLanes candidates at a time, tried in counter order, so the first match is the lowest.
  DigestChain chain;
  std::array<std::string, kLanes> buffers, keys;
  for (std::uint64_t first = 0; first <= UINT32_MAX; first += kLanes) {
    if (Clock::now() > deadline) return fail("CAPTCHA: solve timeout");
    for (std::size_t lane = 0; lane < kLanes; ++lane) buffers[lane] = with_counter((first + lane) & UINT32_MAX);
    if (!derive_lanes(search.salt, buffers, search.cost, search.key_length, chain, keys, deadline))
      return fail("CAPTCHA: solve timeout");
    for (std::size_t lane = 0; lane < kLanes && first + lane <= UINT32_MAX; ++lane)
      if (matches(keys[lane], hex)) return solved(first + lane, hex);
  }
  return fail("CAPTCHA: no solution found");
}

std::string captcha_proof(const json::Json& challenge, const CaptchaSolution& solution) {
  json::Json proof = {{"challenge", challenge},
                      {"solution", {{"counter", solution.counter}, {"derivedKey", solution.derived_key_hex}}}};
  return base64(json::dump(proof));
}

Result<std::optional<std::string>> solve_captcha(std::string_view server, Clock::duration limit) {
  std::string url = web_url(server, "/api/captcha/challenge");
  captcha_log.info("[captcha] fetching challenge from {}", url);
  platform::http::Request request;
  request.url = url;
  request.timeout = kFetchTimeLimit;
  auto reply = platform::http::send(request);
  if (!reply) {
    captcha_log.error("[captcha] fetch failed: {}", reply.error().message);
    return fail("CAPTCHA fetch failed: {}", reply.error().message);
  }
  if (!reply->success()) {
    captcha_log.warn("[captcha] non-success status: {}", platform::http::status_text(reply->status));
    return std::optional<std::string>();
  }
  if (!reply->body_complete) return fail("CAPTCHA parse failed: {}", platform::http::kDecodeError);
  auto challenge = json::parse(reply->body);
  if (!challenge) return fail("CAPTCHA parse failed: {}", challenge.error().message);
  if (challenge->is_object()) {
    auto enabled = challenge->find("enabled");
    if (enabled != challenge->end() && enabled->is_boolean() && !enabled->get<bool>()) {
      captcha_log.info("[captcha] disabled on server");
      return std::optional<std::string>();
    }
  }
  if (!challenge->is_object() || !challenge->contains("parameters")) return fail("CAPTCHA: missing parameters");
  const auto& params = (*challenge)["parameters"];
  CaptchaSearch search;
  search.cost = count_or(params, "cost", 5000);
  search.key_length = count_or(params, "keyLength", 32);
  search.key_prefix = text_of(params, "keyPrefix").value_or("00");
  auto nonce = text_of(params, "nonce");
  auto salt = text_of(params, "salt");
  if (!nonce || nonce->empty() || !salt || salt->empty()) {
    captcha_log.warn("[captcha] incomplete challenge data");
    return std::optional<std::string>();
  }
  auto nonce_bytes = hex_decode(*nonce);
  if (!nonce_bytes) return fail("CAPTCHA nonce decode: {}", nonce_bytes.error().message);
  auto salt_bytes = hex_decode(*salt);
  if (!salt_bytes) return fail("CAPTCHA salt decode: {}", salt_bytes.error().message);
  search.nonce = std::move(*nonce_bytes);
  search.salt = std::move(*salt_bytes);
  captcha_log.info("[captcha] solving: cost={}, keyPrefix={}, keyLength={}",
                   search.cost, search.key_prefix, search.key_length);

  auto solution = search_captcha(search, limit);
  if (!solution) return tl::unexpected(solution.error());
  std::string proof = captcha_proof(*challenge, *solution);
  captcha_log.info("[captcha] returning solution payload ({} bytes)", proof.size());
  return std::optional<std::string>(std::move(proof));
}

}  // namespace mirovane::auth
