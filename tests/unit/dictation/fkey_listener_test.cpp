/*
 * Checks that the listener refuses to start here, that the shared event channel is set up once,
 * and that a stream of booleans becomes press and release callbacks.
 */
#include "dictation/fkey_listener.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mirovane::dictation {
namespace {

TEST(FKeyListener, NeverStartsOnThisPlatform) {
  auto started = FKeyListener{}.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, "FKeyListener not supported on this platform");
}

TEST(FKeyChannel, FirstChannelKeepsTheSenderLaterOnesAreClosed) {
  auto first = create_event_channel();
  EXPECT_TRUE(FKEY_EVENT_SENDER.is_set());
  EXPECT_FALSE(first.senders_gone());
  auto second = create_event_channel();
  // FKEY_EVENT_SENDER still holds the first channel's sender, so this receiver has none and recv()
  // answers nullopt instead of blocking.
  EXPECT_TRUE(second.senders_gone());
  EXPECT_EQ(second.recv(), std::nullopt);
}

TEST(FKeyEventThread, TurnsEventsIntoPressesAndReleasesUntilClosed) {
  auto [tx, rx] = channel<bool>(kFKeyChannelCapacity);
  std::string seen;
  tx.send(true);
  tx.send(false);
  tx.send(true);
  // Dropping the sender ends the loop; the call below runs on this thread and would otherwise
  // never return.
  tx.reset();
  fkey_event_thread(std::move(rx), [&] { seen += 'P'; }, [&] { seen += 'R'; });
  EXPECT_EQ(seen, "PRP");
}

}  // namespace
}  // namespace mirovane::dictation
