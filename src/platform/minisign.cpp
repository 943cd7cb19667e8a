/*
 * Parses minisign public keys and signatures, then checks signed data that arrives in pieces.
 * start() comes first and yields a Verifier only when the key ids match and the trusted comment
 * verifies. update() then takes the data in order, and finish() gives the verdict; until it
 * succeeds, nothing is proved about the data. A prehashed signature needs just a running hash,
 * while the legacy form holds all the data in memory until the end.
 */
#include "platform/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

namespace mirovane::platform::minisign {
namespace {

std::optional<std::string> base64_decode(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  // Base64 decodes to fewer bytes than it has characters, so the text's own size is enough room
  // until the result is cut to `len`.
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // CR and LF inside the text are skipped. Because an end pointer is passed, libsodium does not
  // reject trailing characters itself, so `end` must be compared with the end of the text.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), "\r\n",
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

// The views point into `text`, which must outlive them. A final newline adds no empty line:
// "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Reads exactly N bytes without checking, so callers compare the decoded length first.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, std::string_view bytes) {
  std::memcpy(out.data(), bytes.data(), N);
}

bool sodium_ready() {
  // sodium_init() answers 1 when the library was already initialised, so only a negative result is
  // a failure.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view text) {
  std::string file(text);
  if (file.rfind("untrusted comment:", 0) != 0) {
    // The base64 of a whole key file, or the key line alone.
    auto decoded = base64_decode(text);
    if (decoded && decoded->rfind("untrusted comment:", 0) == 0) file = *decoded;
  }
  auto lines = lines_of(file);
  // Accepts a comment line followed by the key line, or a single line alone. Other shapes leave
  // the view empty, which decodes to 0 bytes and fails the length check below.
  std::string_view key_line = lines.size() >= 2 && lines[0].rfind("untrusted comment:", 0) == 0 ? lines[1]
                              : lines.size() == 1                                            ? lines[0]
                                                                                              : std::string_view();
  auto raw = base64_decode(key_line);
  // 2 bytes of algorithm, 8 of key id and 32 of key make 42.
  if (!raw || raw->size() != 42) return fail("invalid public key");
  if (raw->compare(0, 2, "Ed") != 0) return fail("unsupported public key algorithm");
  PublicKey key;
  copy_into(key.key_id, std::string_view(*raw).substr(2, 8));
  copy_into(key.key, std::string_view(*raw).substr(10, 32));
  return key;
}

Result<Signature> parse_signature(std::string_view text) {
  std::string file(text);
  if (file.rfind("untrusted comment:", 0) != 0) {
    auto decoded = base64_decode(text);
    if (!decoded) return fail("invalid signature");
    file = *decoded;
  }
  auto lines = lines_of(file);
  if (lines.size() < 4 || lines[0].rfind("untrusted comment:", 0) != 0) return fail("invalid signature");
  auto raw = base64_decode(lines[1]);
  // 2 bytes of algorithm, 8 of key id and 64 of signature make 74.
  if (!raw || raw->size() != 74) return fail("invalid signature");
  Signature sig;
  // The case of the second letter decides what was signed: the hash of the data for "ED", the data
  // itself for "Ed".
  if (raw->compare(0, 2, "ED") == 0) sig.prehashed = true;
  else if (raw->compare(0, 2, "Ed") == 0) sig.prehashed = false;
  else return fail("unsupported signature algorithm");
  copy_into(sig.key_id, std::string_view(*raw).substr(2, 8));
  copy_into(sig.signature, std::string_view(*raw).substr(10, 64));
  constexpr std::string_view trusted = "trusted comment: ";
  if (lines[2].rfind(trusted, 0) != 0) return fail("invalid signature: no trusted comment");
  sig.trusted_comment = std::string(lines[2].substr(trusted.size()));
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) return fail("invalid signature: bad global signature");
  copy_into(sig.global_signature, *global);
  return sig;
}

struct Verifier::State {
  PublicKey key;
  Signature signature;
  crypto_generichash_state hash;
  std::string whole;  // legacy "Ed": the data itself is signed
};

Verifier::Verifier(std::unique_ptr<State> s) : state_(std::move(s)) {}
Verifier::Verifier(Verifier&&) noexcept = default;
Verifier& Verifier::operator=(Verifier&&) noexcept = default;
Verifier::~Verifier() = default;

Result<Verifier> Verifier::start(const PublicKey& key, const Signature& signature) {
  if (!sodium_ready()) return fail("the signature library could not start");
  if (key.key_id != signature.key_id) return fail("the signature was made with another key");
  // The global signature covers the 64 raw signature bytes followed by the comment text without
  // its "trusted comment: " label, which binds the comment to this signature.
  std::string signed_comment(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  signed_comment += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  key.key.data()) != 0)
    return fail("the trusted comment's signature does not verify");
  auto s = std::make_unique<State>();
  s->key = key;
  s->signature = signature;
  // The output length given here must equal the digest size in finish(), as it is part of the
  // hash's parameters.
  crypto_generichash_init(&s->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
  return Verifier(std::move(s));
}

void Verifier::update(std::string_view data) {
  if (state_->signature.prehashed)
    crypto_generichash_update(&state_->hash, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  else
    state_->whole.append(data);
}

Result<void> Verifier::finish() {
  int rc;
  if (state_->signature.prehashed) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    // This ends the hash state, so finish() is called once and no update() may follow.
    crypto_generichash_final(&state_->hash, digest, sizeof digest);
    rc = crypto_sign_verify_detached(state_->signature.signature.data(), digest, sizeof digest, state_->key.key.data());
  } else {
    rc = crypto_sign_verify_detached(state_->signature.signature.data(),
                                     reinterpret_cast<const unsigned char*>(state_->whole.data()), state_->whole.size(),
                                     state_->key.key.data());
  }
  if (rc != 0) return fail("the signature does not verify");
  return {};
}

}  // namespace mirovane::platform::minisign
