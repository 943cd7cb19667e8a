// TLS in front of the loopback back end: accepts TLS connections on a port of its own
// and relays the plain bytes to the back end's port, so secure clients meet the same
// routes and WebSocket scripts. Its certificate is self-signed, made at start.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace mirovane::test {

struct TlsIdentity {
  std::string certificate_pem;
  std::string private_key_pem;
};

// A self-signed certificate whose subject alternative names are `names`: host names, or
// IP addresses written as "IP:127.0.0.1".
TlsIdentity make_self_signed(const std::vector<std::string>& names);

class TlsFront {
 public:
  TlsFront(std::uint16_t backend_port, TlsIdentity identity);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  std::uint16_t port() const;
  const TlsIdentity& identity() const;
  // TLS handshakes that failed (the client refused the certificate, for one).
  std::size_t failed_handshakes() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirovane::test
