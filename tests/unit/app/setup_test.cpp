#include "app/setup.hpp"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/shortcut_commands.hpp"
#include "support/desktop_bus.hpp"
#include "support/environment.hpp"

// Thread starts that fail on demand, as they do when the process has reached its limit.
// Only threads started through std::thread are refused (their start routine is learnt
// from one thread started on purpose): GLib's own threads end the process when refused.
// Defined in the test program, it takes the place of the C library's function.
namespace spawn_stub {
std::atomic<bool> learning{false};
std::atomic<bool> refusing{false};
std::atomic<void* (*)(void*)> std_thread_routine{nullptr};
}  // namespace spawn_stub

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*),
                              void* arg) noexcept {
  using Real = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pthread_create"));
  if (spawn_stub::learning) spawn_stub::std_thread_routine = routine;
  if (spawn_stub::refusing && routine == spawn_stub::std_thread_routine) return EAGAIN;
  return real(thread, attr, routine, arg);
}

namespace mirovane::app {
namespace {

TEST(SetUp, AThreadThatCannotStartEndsSetUpWithItsMessage) {
  mirovane::test::ensure_desktop();
  mirovane::test::PrivateHome home;
  spawn_stub::learning = true;
  std::thread([] {}).join();
  spawn_stub::learning = false;
  ASSERT_NE(spawn_stub::std_thread_routine.load(), nullptr);

  App app(context::build_context());
  spawn_stub::refusing = true;
  Result<void> r;
  EXPECT_NO_THROW(r = app_setup(app));
  spawn_stub::refusing = false;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "failed to spawn thread");
}

}  // namespace
}  // namespace mirovane::app
