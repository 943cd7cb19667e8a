/*
 * Checks the channel's bounds, order and closing with small integer queues. Closing works from
 * both ends: receivers drain what is queued before they learn that the senders are gone, and
 * senders are told once the receiver closes. Threads appear only where a sender must block or die
 * elsewhere.
 */
#include "platform/channel.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace mirovane {
namespace {

TEST(Channel, BoundedTrySendRefusesWhenFull) {
  auto [tx, rx] = channel<int>(2);
  EXPECT_EQ(tx.try_send(1), SendStatus::Sent);
  EXPECT_EQ(tx.try_send(2), SendStatus::Sent);
  EXPECT_EQ(tx.try_send(3), SendStatus::Full);
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(tx.try_send(4), SendStatus::Sent);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), 4);
}

TEST(Channel, ClosesWhenTheLastSenderGoesAfterDeliveringQueuedItems) {
  auto [tx, rx] = channel<int>(4);
  // A copy counts as a sender of its own, so resetting `tx` below does not close the channel.
  Sender<int> second = tx;
  tx.try_send(7);
  tx.reset();
  std::optional<int> out;
  EXPECT_EQ(rx.try_recv(out), RecvStatus::Item);
  EXPECT_EQ(rx.try_recv(out), RecvStatus::Empty);  // one sender is left
  std::thread t([s = std::move(second)]() mutable {
    s.try_send(8);
  });  // the moved copy dies with the thread
  t.join();
  EXPECT_EQ(rx.recv(), 8);
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_EQ(rx.try_recv(out), RecvStatus::Closed);
}

TEST(Channel, SendersSeeClosedOnceTheReceiverIsGone) {
  auto [tx, rx] = channel<int>(1);
  tx.try_send(1);
  std::thread blocked([&] { EXPECT_FALSE(tx.send(2)); });  // waits for room
  // Gives the thread time to block on the full queue, so that close() has a waiting sender to
  // wake.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  rx.close();
  blocked.join();
  EXPECT_EQ(tx.try_send(3), SendStatus::Closed);
}

TEST(Channel, RecvForTimesOut) {
  auto [tx, rx] = channel<int>(1);
  EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(10)), std::nullopt);
  // An empty result from recv_for can also mean a closed channel; senders_gone() tells the two
  // apart.
  EXPECT_FALSE(rx.senders_gone());
}

}  // namespace
}  // namespace mirovane
