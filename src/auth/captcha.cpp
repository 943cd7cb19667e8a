#include "auth/captcha.hpp"

#define OPENSSL_SUPPRESS_DEPRECATED  // SHA256_*: a copyable state and the single-block compression
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <endian.h>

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
    std::memcpy(block_.data(), digest, 32);
    for (std::uint64_t i = 0; i < steps; ++i) {
      if (deadline && (i + 1) % kIterationsPerClockRead == 0 && Clock::now() > *deadline) return false;
      std::memcpy(ctx_.h, kInitialState, sizeof kInitialState);
      SHA256_Transform(&ctx_, block_.data());
      // The state's words, big-endian, are the digest and so the next step's message. Whole
      // words: stored a byte at a time, they cost a quarter of the chain's time.
      for (int w = 0; w < 8; ++w) {
        const std::uint32_t word = htobe32(ctx_.h[w]);
        std::memcpy(block_.data() + 4 * w, &word, sizeof word);
      }
    }
    std::memcpy(digest, block_.data(), 32);
    return true;
  }

 private:
  SHA256_CTX ctx_{};
  std::array<unsigned char, 64> block_;
};

// SHA-256 state after `a` ‖ `b`: the constant part of every candidate's first step,
// hashed once and copied per candidate.
SHA256_CTX hashed_prefix(std::string_view a, std::string_view b) {
  SHA256_CTX prefix;
  SHA256_Init(&prefix);
  SHA256_Update(&prefix, a.data(), a.size());
  SHA256_Update(&prefix, b.data(), b.size());
  return prefix;
}

// The key whose first step continues `first` with `rest`, then iterations − 1 chained
// steps, into `key`; false when the deadline passed first. Needs iterations > 0.
//
// One candidate runs one chain: each step waits on the one before, at the rate of
// OpenSSL's compression, which uses the processor's SHA extensions where it has them.
// Sixteen chains side by side in hand-written AVX-512 code ran the search 2.6 times as
// fast, about 45 ms less for a typical challenge at the default cost, but only where the
// processor has AVX-512, and no machine could test both paths: the search keeps this one.
bool derive(SHA256_CTX first, std::string_view rest, std::uint64_t iterations, std::uint64_t key_length,
            DigestChain& chain, std::optional<Clock::time_point> deadline, std::string& key) {
  unsigned char digest[32];
  SHA256_Update(&first, rest.data(), rest.size());
  SHA256_Final(digest, &first);
  if (!chain.run(digest, iterations - 1, deadline)) return false;
  key.assign(reinterpret_cast<char*>(digest), static_cast<std::size_t>(std::min<std::uint64_t>(key_length, 32)));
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
  std::string key;
  if (iterations == 0) return key;
  DigestChain chain;
  derive(hashed_prefix(a, {}), b, iterations, key_length, chain, std::nullopt, key);
  return key;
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
  std::string hex;
  if (search.cost == 0) {
    // Every key is empty: nothing to hash, one candidate after another.
    for (std::uint64_t counter = 0; counter <= UINT32_MAX; ++counter) {
      if (counter % 1000 == 0 && Clock::now() > deadline) return fail("CAPTCHA: solve timeout");
      if (matches(std::string(), hex)) return solved(counter, hex);
    }
    return fail("CAPTCHA: no solution found");
  }
  // Candidates in counter order, so the first match is the lowest. A candidate's input is
  // salt ‖ nonce ‖ counter, big-endian.
  const SHA256_CTX prefix = hashed_prefix(search.salt, search.nonce);
  DigestChain chain;
  std::string key;
  for (std::uint64_t counter = 0; counter <= UINT32_MAX; ++counter) {
    if (Clock::now() > deadline) return fail("CAPTCHA: solve timeout");
    const std::uint32_t tail = htobe32(static_cast<std::uint32_t>(counter));
    if (!derive(prefix, {reinterpret_cast<const char*>(&tail), sizeof tail}, search.cost, search.key_length, chain,
                deadline, key))
      return fail("CAPTCHA: solve timeout");
    if (matches(key, hex)) return solved(counter, hex);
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
