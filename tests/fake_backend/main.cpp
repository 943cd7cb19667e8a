// The loopback back end on its own, for signing in to a locally running client: set the
// client's "server_url" to the printed address. Stops on Ctrl+C or SIGTERM.
#include <csignal>
#include <cstdio>

#include "fake_backend/fake_backend.hpp"

int main() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the server thread inherits the mask

  mirovane::test::FakeBackend backend;
  mirovane::test::DemoAccount account;
  mirovane::test::install_demo_account(backend, account);
  std::printf("Test back end listening on %s\n", backend.address().c_str());
  std::printf("Sign in as %s with the password %s\n", account.email.c_str(), account.password.c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
