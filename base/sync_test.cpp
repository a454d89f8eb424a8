/*
 * Runs senders and waiters through std::async while the test thread receives, closes or fires, and
 * reads their results from futures. Each queue or signal is declared before the futures using it:
 * such a future waits for its task when destroyed, and the task needs the object alive until then.
 */
#include "base/sync.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace lumrake::base {
namespace {

using namespace std::chrono_literals;

TEST(RendezvousTest, TryReceiveWithoutASenderTakesNothing) {
  Rendezvous<int> queue;
  EXPECT_EQ(queue.TryReceive(), std::nullopt);
}

TEST(RendezvousTest, SendBlocksUntilTheItemIsTaken) {
  Rendezvous<int> queue;
  std::atomic<bool> returned = false;
  auto sender = std::async(std::launch::async, [&] {
    bool taken = queue.Send(7);
    returned = true;
    return taken;
  });
  std::optional<int> item;
  while (!(item = queue.TryReceive())) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(*item, 7);
  EXPECT_TRUE(sender.get());
  EXPECT_TRUE(returned);
  // Taken once only.
  EXPECT_EQ(queue.TryReceive(), std::nullopt);
}

TEST(RendezvousTest, SenderWaitsWhileNobodyReceives) {
  Rendezvous<int> queue;
  auto sender = std::async(std::launch::async, [&] { return queue.Send(1); });
  EXPECT_EQ(sender.wait_for(50ms), std::future_status::timeout);
  // The item is still on offer, so without Close the get below would wait for ever.
  queue.Close();
  EXPECT_FALSE(sender.get());
}

TEST(RendezvousTest, CloseReleasesWaitingSendersAndRefusesLaterOnes) {
  Rendezvous<int> queue;
  auto first = std::async(std::launch::async, [&] { return queue.Send(1); });
  auto second = std::async(std::launch::async, [&] { return queue.Send(2); });
  // Lets both senders block, one with its item on offer, the other awaiting its turn; one arriving
  // after Close is refused as well, so the results hold either way.
  std::this_thread::sleep_for(20ms);
  queue.Close();
  EXPECT_FALSE(first.get());
  EXPECT_FALSE(second.get());
  EXPECT_TRUE(queue.Closed());
  EXPECT_FALSE(queue.Send(3));
  EXPECT_EQ(queue.TryReceive(), std::nullopt);
}

TEST(RendezvousTest, EveryItemOfManySendersIsTakenExactlyOnce) {
  Rendezvous<int> queue;
  constexpr int kSenders = 8;
  std::vector<std::future<bool>> senders;
  for (int i = 0; i < kSenders; ++i)
    senders.push_back(std::async(std::launch::async, [&queue, i] { return queue.Send(i); }));
  std::vector<int> seen;
  while (seen.size() < kSenders) {
    if (auto item = queue.TryReceive()) {
      seen.push_back(*item);
    } else {
      std::this_thread::yield();
    }
  }
  for (auto& s : senders) EXPECT_TRUE(s.get());
  // Senders offer in whatever order they get the lock; sorted, the values must be 0 to 7.
  std::sort(seen.begin(), seen.end());
  for (int i = 0; i < kSenders; ++i) EXPECT_EQ(seen[i], i);
}

TEST(OneShotTest, WaitersSeeTheFiring) {
  OneShot shot;
  EXPECT_FALSE(shot.WaitFor(1ms));
  auto waiter = std::async(std::launch::async, [&] { shot.Wait(); });
  shot.Fire();
  shot.Fire();
  waiter.get();
  EXPECT_TRUE(shot.Fired());
  // A zero timeout suffices, as the wait tests the flag before giving up.
  EXPECT_TRUE(shot.WaitFor(0ms));
}

}  // namespace
}  // namespace lumrake::base
