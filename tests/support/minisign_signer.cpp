/*
 * Makes Ed25519 key pairs with libsodium and writes public keys and signatures as minisign files.
 * A signer comes from generate() or load(), which both run sodium_init() first; public_key_text()
 * and sign() then only read its arrays. Both build a complete minisign file with base64 lines
 * inside and encode that file in base64 once more.
 */
#include "support/minisign_signer.hpp"

#include <sodium.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace mirovane::test {

std::string base64(std::string_view bytes) {
  // The encoded length counts a terminating NUL: 3 bytes need 5, four characters and the NUL,
  // which the resize to strlen() cuts off again.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::string unbase64(std::string_view text) {
  // Decoding shrinks the text, so its own length is room enough. Newlines are skipped; another
  // foreign character makes the call fail and gives an empty string.
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), "\n", &len,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return {};
  out.resize(len);
  return out;
}

MinisignSigner MinisignSigner::generate() {
  if (sodium_init() < 0) std::abort();
  MinisignSigner s;
  crypto_sign_keypair(s.public_key.data(), s.secret_key.data());
  randombytes_buf(s.key_id.data(), s.key_id.size());
  return s;
}

std::optional<MinisignSigner> MinisignSigner::load(const std::filesystem::path& secret_file) {
  if (sodium_init() < 0) std::abort();
  std::ifstream in(secret_file, std::ios::binary);
  std::string bytes(std::istreambuf_iterator<char>(in), {});
  MinisignSigner s;
  // Exactly 8 + 64 = 72 bytes, key id first. The public key is not stored but derived from the
  // secret one below.
  if (bytes.size() != s.key_id.size() + s.secret_key.size()) return std::nullopt;
  std::memcpy(s.key_id.data(), bytes.data(), s.key_id.size());
  std::memcpy(s.secret_key.data(), bytes.data() + s.key_id.size(), s.secret_key.size());
  crypto_sign_ed25519_sk_to_pk(s.public_key.data(), s.secret_key.data());
  return s;
}

std::string MinisignSigner::public_key_text() const {
  // 2 + 8 + 32 = 42 raw bytes, which become a line of 56 characters.
  std::string raw = "Ed";
  raw.append(reinterpret_cast<const char*>(key_id.data()), key_id.size());
  raw.append(reinterpret_cast<const char*>(public_key.data()), public_key.size());
  return base64("untrusted comment: minisign public key (test)\n" + base64(raw) + "\n");
}

std::string MinisignSigner::sign(std::string_view data, std::string_view trusted_comment, bool prehashed) const {
  std::array<unsigned char, 64> sig{};
  if (prehashed) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    crypto_sign_detached(sig.data(), nullptr, digest, sizeof digest, secret_key.data());
  } else {
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                         secret_key.data());
  }
  // The two letters tell a verifier whether the signature covers the 64-byte hash or the data
  // itself.
  std::string line = prehashed ? "ED" : "Ed";
  line.append(reinterpret_cast<const char*>(key_id.data()), key_id.size());
  line.append(reinterpret_cast<const char*>(sig.data()), sig.size());
  // The second signature covers the first one's 64 bytes followed by the trusted comment, so
  // neither can be exchanged alone.
  std::string global_input(reinterpret_cast<const char*>(sig.data()), sig.size());
  global_input += trusted_comment;
  std::array<unsigned char, 64> global{};
  crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(global_input.data()),
                       global_input.size(), secret_key.data());
  std::string file = "untrusted comment: signature from a test key\n" + base64(line) + "\ntrusted comment: " +
                     std::string(trusted_comment) + "\n" +
                     base64(std::string_view(reinterpret_cast<const char*>(global.data()), global.size())) + "\n";
  return base64(file);
}

}  // namespace mirovane::test
