/*
 * Accepts TLS connections on a loopback port and copies the decrypted bytes both ways to a plain
 * port on the same host. The constructor loads the identity, listens, then starts the one thread
 * that runs all the coroutines: one accepts, and each connection gets its own relay with two copy
 * loops. Because that thread is the only one, both loops can use the same TLS stream without a
 * strand; only the failure counter is atomic, since callers read it from other threads.
 */
#include "fake_backend/tls_front.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace mirovane::test {
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;
// Errors come back as the first value of a tuple instead of being thrown, so a dropped connection
// ends its coroutine with a plain return.
constexpr auto as_tuple = net::as_tuple(net::use_awaitable);

namespace {

// The pointer leads into the BIO's own memory, with no terminating zero: copy by length, and
// before the BIO is freed.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

TlsIdentity make_self_signed(const std::vector<std::string>& names) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (!key || !cert) throw std::runtime_error("cannot make a test certificate");
  // X.509 counts versions from zero: 2 is version 3, which extensions need.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("mirovane test"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  std::string san;
  for (const auto& n : names) san += (san.empty() ? "" : ",") + (n.rfind("IP:", 0) == 0 ? n : "DNS:" + n);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  // CA:TRUE with keyCertSign lets a client take this certificate as its own trust anchor;
  // digitalSignature covers its use in the handshake.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, san}, std::pair{NID_basic_constraints, std::string("critical,CA:TRUE")},
                            std::pair{NID_key_usage, std::string("critical,digitalSignature,keyCertSign")}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    if (!ext) throw std::runtime_error("cannot make a test certificate extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // The signature covers the extensions and the key, so it comes after all of them are set.
  X509_sign(cert, key, EVP_sha256());
  TlsIdentity id;
  BIO* cb = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cb, cert);
  id.certificate_pem = bio_text(cb);
  BIO_free(cb);
  BIO* kb = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
  id.private_key_pem = bio_text(kb);
  BIO_free(kb);
  X509_free(cert);
  EVP_PKEY_free(key);
  return id;
}

struct TlsFront::Impl {
  net::io_context io;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::uint16_t backend_port = 0;
  std::uint16_t port = 0;
  TlsIdentity identity;
  std::atomic<std::size_t> failed{0};
  std::thread thread;

  // One direction until either side fails or ends. Each write finishes before the next read, which
  // keeps the bytes in order and holds at most 16384 of them.
  template <class From, class To>
  static net::awaitable<void> pump(From& from, To& to) {
    char buf[16384];
    for (;;) {
      auto [ec, n] = co_await from.async_read_some(net::buffer(buf), as_tuple);
      if (ec) co_return;
      auto [wec, wn] = co_await net::async_write(to, net::buffer(buf, n), as_tuple);
      if (wec) co_return;
    }
  }

  net::awaitable<void> relay(tcp::socket socket) {
    auto tls_side = std::make_shared<ssl::stream<tcp::socket>>(std::move(socket), tls);
    auto [hec] = co_await tls_side->async_handshake(ssl::stream_base::server, as_tuple);
    if (hec) {
      ++failed;
      co_return;
    }
    auto plain = std::make_shared<tcp::socket>(io);
    auto [cec] = co_await plain->async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), backend_port), as_tuple);
    if (cec) co_return;
    // Both loops share ownership of the two sockets, so whichever ends first leaves them open for
    // the other.
    net::co_spawn(io, [tls_side, plain]() -> net::awaitable<void> { co_await pump(*plain, *tls_side); }, net::detached);
    co_await pump(*tls_side, *plain);
    boost::system::error_code ignored;
    // The client has finished sending: the back end sees the end of its input but can still send
    // the rest of its answer through the other loop.
    plain->shutdown(tcp::socket::shutdown_send, ignored);
  }

  net::awaitable<void> listen() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(as_tuple);
      if (ec) co_return;
      net::co_spawn(io, relay(std::move(socket)), net::detached);
    }
  }
};

TlsFront::TlsFront(std::uint16_t backend_port, TlsIdentity identity) : impl_(std::make_unique<Impl>()) {
  impl_->backend_port = backend_port;
  impl_->identity = std::move(identity);
  impl_->tls.use_certificate_chain(net::buffer(impl_->identity.certificate_pem));
  impl_->tls.use_private_key(net::buffer(impl_->identity.private_key_pem), ssl::context::pem);
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Queued before the thread starts, since run() returns at once when the context has no work.
  net::co_spawn(impl_->io, impl_->listen(), net::detached);
  impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

TlsFront::~TlsFront() {
  // Stopping makes run() return even with connections open, so the join does not wait for clients
  // to leave.
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t TlsFront::port() const { return impl_->port; }
const TlsIdentity& TlsFront::identity() const { return impl_->identity; }
std::size_t TlsFront::failed_handshakes() const { return impl_->failed.load(); }

}  // namespace mirovane::test
