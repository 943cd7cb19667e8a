// The loopback back end on its own, for signing in to a locally running client: set the
// client's "server_url" to the printed address. It also offers an update, signed with a
// key made at start (printed, for configuring a test build with it) or with the key of a
// test build given as `--update-key FILE` (then `--port` should be that build's port).
// Stops on Ctrl+C or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "fake_backend/fake_backend.hpp"
#include "support/minisign_signer.hpp"

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  std::optional<mirovane::test::MinisignSigner> signer;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--port") {
      port = static_cast<std::uint16_t>(std::strtoul(argv[i + 1], nullptr, 10));
    } else if (flag == "--update-key") {
      signer = mirovane::test::MinisignSigner::load(argv[i + 1]);
      if (!signer) {
        std::fprintf(stderr, "%s holds no update signing key\n", argv[i + 1]);
        return 2;
      }
    }
  }
  if (!signer) signer = mirovane::test::MinisignSigner::generate();

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the server thread inherits the mask

  mirovane::test::FakeBackend backend(port);
  mirovane::test::DemoAccount account;
  mirovane::test::install_demo_account(backend, account);
  mirovane::test::UpdateOffer offer;
  offer.notes = "A demo update.";
  offer.package = "#!/bin/sh\necho 'Mirovane demo update 0.1.68'\n";
  offer.signature = signer->sign(offer.package);
  mirovane::test::offer_update(backend, offer);
  std::printf("Test back end listening on %s\n", backend.address().c_str());
  std::printf("Sign in as %s with the password %s\n", account.email.c_str(), account.password.c_str());
  std::printf("Update %s offered, signed with the public key %s\n", offer.version.c_str(),
              signer->public_key_text().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
