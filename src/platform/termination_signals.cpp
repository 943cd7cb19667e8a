#include "platform/termination_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include <glib-unix.h>
#include <glib.h>

namespace mirovane::platform {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
// Written once by catch_termination_signals, before a signal can arrive; read by the
// handler, which may run on any thread.
int wake_pipe[2] = {-1, -1};

void set_disposition(int signal, void (*handler)(int)) {
  struct sigaction action = {};
  action.sa_handler = handler;
  // Other threads' slow calls (reads of sockets and devices) go on as if nothing came.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int s : kSignals) sigaddset(&action.sa_mask, s);
  sigaction(signal, &action, nullptr);
}

// Async-signal-safe calls only. Giving the signals back their default first makes the
// next one end the process even while the main loop cannot run (it waits for the end).
void on_signal_caught(int signal) {
  const int saved = errno;
  for (int s : kSignals) set_disposition(s, SIG_DFL);
  const unsigned char number = static_cast<unsigned char>(signal);
  (void)!::write(wake_pipe[1], &number, 1);
  errno = saved;
}

}  // namespace

void catch_termination_signals() {
  if (wake_pipe[0] >= 0) return;
  if (::pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;  // the signals keep their default
  for (int s : kSignals) set_disposition(s, &on_signal_caught);
}

void on_termination_signal(std::function<void(int signal)> on_signal) {
  if (wake_pipe[0] < 0) return;
  using Callback = std::function<void(int)>;
  auto callback = std::make_unique<Callback>(std::move(on_signal));
  g_unix_fd_add_full(
      G_PRIORITY_HIGH, wake_pipe[0], G_IO_IN,
      [](gint fd, GIOCondition, gpointer p) -> gboolean {
        unsigned char number = 0;
        if (::read(fd, &number, 1) != 1) return G_SOURCE_CONTINUE;
        (*static_cast<Callback*>(p))(number);
        return G_SOURCE_REMOVE;
      },
      callback.release(),  // GLib owns it now; the destroy notify frees it
      [](gpointer p) { delete static_cast<Callback*>(p); });
}

void end_as_signal(int signal) {
  set_disposition(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  std::_Exit(128 + signal);  // a signal whose default does not end the process
}

}  // namespace mirovane::platform
