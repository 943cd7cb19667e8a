// Run by CMake at configure time: makes the test build's update signing key pair once.
// The secret stays in the build tree (mode 0600: key id, then the Ed25519 secret key);
// the public key is printed as the context holds one, the base64 of a minisign .pub file.
// Given an existing secret, it prints that key's public half again.
#include <sodium.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || sodium_init() < 0) return 2;
  constexpr std::size_t id_len = 8, secret_len = crypto_sign_SECRETKEYBYTES;
  std::ifstream in(argv[1], std::ios::binary);
  std::string secret(std::istreambuf_iterator<char>(in), {});
  if (secret.size() != id_len + secret_len) {
    secret.assign(id_len + secret_len, '\0');
    unsigned char pub[crypto_sign_PUBLICKEYBYTES];
    auto* raw = reinterpret_cast<unsigned char*>(secret.data());
    randombytes_buf(raw, id_len);
    crypto_sign_keypair(pub, raw + id_len);
    ::umask(077);
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << secret;
    if (!out.flush()) return 1;
  }
  // libsodium's secret key ends with the public key.
  std::string key_line = "Ed" + secret.substr(0, id_len) + secret.substr(id_len + secret_len - crypto_sign_PUBLICKEYBYTES);
  std::fputs(base64("untrusted comment: minisign public key (test build)\n" + base64(key_line) + "\n").c_str(), stdout);
  return 0;
}
