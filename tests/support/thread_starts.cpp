/*
 * Stands in for pthread_create: chosen starts get EAGAIN, the rest go on to the next definition
 * dlsym finds. A start is refused when its routine is the one learnt from a std::thread and the
 * calling thread's active RefusedThreadStarts has spent its allowance.
 */
#include "support/thread_starts.hpp"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace mirovane::test {
namespace {
using Routine = void* (*)(void*);
thread_local RefusedThreadStarts* active = nullptr;
thread_local bool learning = false;
// The start routine libstdc++ gives every std::thread, learnt from one started on purpose.
std::atomic<Routine> std_thread_routine{nullptr};
}  // namespace

RefusedThreadStarts::RefusedThreadStarts(int allowed) : allowed_(allowed), outer_(active) {
  if (!std_thread_routine) {
    learning = true;
    std::thread([] {}).join();
    learning = false;
  }
  // Set after the learning start above, which would otherwise use up the allowance or be refused
  // itself.
  active = this;
}
// Nested objects must end in reverse order, on the thread that made them, since active is
// thread-local.
RefusedThreadStarts::~RefusedThreadStarts() { active = outer_; }
int RefusedThreadStarts::refused() const { return refused_; }

bool RefusedThreadStarts::refuse_next() {
  if (allowed_ > 0) {
    --allowed_;
    return false;
  }
  ++refused_;
  return true;
}

bool refuse_thread_start(Routine routine) {
  if (learning) std_thread_routine = routine;
  return active && routine == std_thread_routine && active->refuse_next();
}

}  // namespace mirovane::test

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*),
                              void* arg) noexcept {
  using Real = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pthread_create"));
  if (mirovane::test::refuse_thread_start(routine)) return EAGAIN;
  return real(thread, attr, routine, arg);
}
