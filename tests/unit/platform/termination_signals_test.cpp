#include "platform/termination_signals.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>

#include <glib.h>

namespace mirovane::platform {
namespace {

// Each case runs in a child of its own: the signals' dispositions are the process's.
class TerminationSignals : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// A signal that came during start-up, before anyone watched, is served once the loop
// runs; the next one is no longer caught while that end is under way.
TEST_F(TerminationSignals, OneFromStartUpIsServedOnTheLoopAndTheNextEndsTheProcess) {
  EXPECT_EXIT(
      {
        catch_termination_signals();
        ::raise(SIGHUP);
        int served = 0;
        on_termination_signal([&served](int signal) { served = signal; });
        while (served == 0) g_main_context_iteration(nullptr, TRUE);
        if (served != SIGHUP) std::_Exit(2);
        ::raise(SIGTERM);
        std::_Exit(3);
      },
      testing::KilledBySignal(SIGTERM), "");
}

// The end the program makes of a caught signal is the one its sender asked for.
TEST_F(TerminationSignals, EndAsSignalIsTheDeathTheSenderAskedFor) {
  EXPECT_EXIT(
      {
        catch_termination_signals();
        end_as_signal(SIGINT);
      },
      testing::KilledBySignal(SIGINT), "");
}

}  // namespace
}  // namespace mirovane::platform
