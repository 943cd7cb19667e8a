// Command "solve_captcha": fetches the proof-of-work challenge and searches for a counter
// whose iterated SHA-256 key begins with the required prefix. The search occupies its
// thread for up to 90 seconds: the command runs on the blocking pool, never on a runtime
// worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json_record.hpp"
#include "platform/result.hpp"

namespace mirovane::auth {

inline constexpr std::chrono::seconds kCaptchaSolveLimit{90};

// SHA-256 of a ‖ b, then iterations − 1 more times of the previous digest; the first
// min(key_length, 32) bytes of the last digest; empty for 0 iterations.
std::string derive_key_sha256(std::string_view a, std::string_view b, std::uint64_t iterations,
                              std::uint64_t key_length);

struct CaptchaSearch {
  std::string nonce;  // bytes
  std::string salt;   // bytes
  std::uint64_t cost = 5000;
  std::uint64_t key_length = 32;
  std::string key_prefix = "00";
};

struct CaptchaSolution {
  std::uint32_t counter = 0;
  std::string derived_key_hex;
};

// Candidates are tried one at a time in counter order; the answer is the lowest counter
// whose key matches. Errors: "CAPTCHA: solve timeout" past the limit (checked before
// every candidate and inside the hashing, so a huge cost cannot run on), "CAPTCHA: no
// solution found" when every 32-bit counter has been tried.
Result<CaptchaSolution> search_captcha(const CaptchaSearch& search,
                                       std::chrono::steady_clock::duration limit = kCaptchaSolveLimit);

// The proof: base64 of {"challenge": the challenge as received, "solution": {"counter",
// "derivedKey"}}, compact, keys sorted at every level.
std::string captcha_proof(const json::Json& challenge, const CaptchaSolution& solution);

// The whole command: null when the server answers non-2xx, has the captcha switched off
// or sends no nonce or salt; the proof text; or an error that contains "CAPTCHA".
Result<std::optional<std::string>> solve_captcha(std::string_view server,
                                                 std::chrono::steady_clock::duration limit = kCaptchaSolveLimit);

}  // namespace mirovane::auth
