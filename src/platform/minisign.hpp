// Verification of minisign signatures with libsodium: a public key (key id and Ed25519
// key), a signature file (algorithm "Ed" over the data or "ED" over its BLAKE2b-512 hash,
// key id, signature, trusted comment and the global signature over signature and
// comment). The data is fed in pieces as it arrives, so it is read only once.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace mirovane::platform::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = true;  // "ED"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// A public key given as the base64 of a whole key file (comment line and key line), as
// the key file's text itself, or as its key line alone.
Result<PublicKey> parse_public_key(std::string_view text);
// A signature file's text, or the base64 of that text.
Result<Signature> parse_signature(std::string_view text);

class Verifier {
 public:
  // Fails at once when the signature was made with another key than `key`, or when the
  // global signature does not hold over the signature and the trusted comment.
  static Result<Verifier> start(const PublicKey& key, const Signature& signature);
  Verifier(Verifier&&) noexcept;
  Verifier& operator=(Verifier&&) noexcept;
  ~Verifier();

  void update(std::string_view data);
  // Whether the signature holds over all the data fed in.
  Result<void> finish();

 private:
  struct State;
  explicit Verifier(std::unique_ptr<State> s);
  std::unique_ptr<State> state_;
};

}  // namespace mirovane::platform::minisign
