// Minisign key pairs and signatures made in the test, so update packages can be signed
// without the deployment's key.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mirovane::test {

struct MinisignSigner {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 64> secret_key{};

  static MinisignSigner generate();
  // The key pair that tests/update_key/make_update_key.cpp wrote (key id, then the
  // secret key); none when the file does not hold one.
  static std::optional<MinisignSigner> load(const std::filesystem::path& secret_file);
  // The base64 of the whole public-key file, as the application context holds a key.
  std::string public_key_text() const;
  // The base64 of a whole signature file over `data` ("ED": over its BLAKE2b-512 hash).
  std::string sign(std::string_view data, std::string_view trusted_comment = "timestamp:1800000000\tfile:package",
                   bool prehashed = true) const;
};

// Standard base64 and its inverse (empty on bad input), for tampering with signatures.
std::string base64(std::string_view bytes);
std::string unbase64(std::string_view text);

}  // namespace mirovane::test
