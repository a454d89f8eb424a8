// The frame buffer pool: bound, wait, reuse, and what survives from one
// acquisition to the next.
#include "streamer/andor3/frame_pool.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base/sync.hpp"

namespace lumrake::andor3 {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kSize = 3 << 20;  // several huge pages, like a frame

// Takes n leases, each expected to succeed at once.
std::vector<FramePool::Lease> TakeAll(FramePool& pool, int n) {
  std::vector<FramePool::Lease> out;
  for (int i = 0; i < n; ++i) {
    // A zero timeout never waits for a return: the lease comes from a free slot or from growth
    // below the bound, or it is empty.
    out.push_back(pool.Take(0ns));
    EXPECT_TRUE(out.back()) << "lease " << i + 1;
  }
  return out;
}

TEST(FramePoolTest, ReadySlotsAreWrittenAndOfTheSize) {
  FramePool pool;
  // Two slots are made because `ready` is 2; the bound of 5 only limits later growth.
  ASSERT_FALSE(pool.Prepare(kSize, 2, 5));
  EXPECT_EQ(pool.Slots(), 2u);
  EXPECT_EQ(pool.FreeSlots(), 2u);
  FramePool::Lease lease = pool.Take(0ns);
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease.bytes().size(), kSize);
  EXPECT_EQ(lease.bytes()[kSize - 1], 0) << "written with zeros when made";
}

TEST(FramePoolTest, GrowsToTheBoundThenWaitsAndNeverAllocatesPastIt) {
  FramePool pool;
  ASSERT_FALSE(pool.Prepare(kSize, 1, 3));
  // The first lease uses the readied slot, and the other two make Take grow the pool from 1 to 3,
  // its bound.
  auto leases = TakeAll(pool, 3);
  EXPECT_EQ(pool.Slots(), 3u);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(pool.Take(30ms)) << "a fourth slot past the bound";
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms) << "the wait lasts its timeout";
  EXPECT_EQ(pool.Slots(), 3u);

  // A slot that comes back while a Take waits ends that wait.
  std::shared_ptr<const base::Bytes> shared = std::move(leases[0]).Share();
  // The address identifies the slot, so it is noted while the shared pointer still holds it.
  const std::uint8_t* const data = shared->data();
  base::OneShot taken;
  FramePool::Lease waited;
  // Either order of this Take and the reset below passes: Take finds the slot already free, or is
  // woken by its return. The other two leases stay held, so no other slot can satisfy it.
  std::thread waiter([&] {
    waited = pool.Take(60s);
    taken.Fire();
  });
  shared.reset();
  waiter.join();
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited.bytes().data(), data) << "the returned slot, not a new one";
  EXPECT_EQ(pool.Slots(), 3u);
}

TEST(FramePoolTest, SharedBytesComeBackWhenTheLastHolderLetsGo) {
  FramePool pool;
  ASSERT_FALSE(pool.Prepare(kSize, 1, 1));
  FramePool::Lease lease = pool.Take(0ns);
  ASSERT_TRUE(lease);
  lease.bytes()[7] = 42;
  std::shared_ptr<const base::Bytes> network = std::move(lease).Share();
  EXPECT_FALSE(lease);
  std::shared_ptr<const base::Bytes> keeper = network;  // the frame keeper pins it
  network.reset();
  // With a bound of 1 the pool cannot grow, so an empty lease shows that the slot is still out.
  EXPECT_FALSE(pool.Take(0ns)) << "still held by the keeper";
  EXPECT_EQ((*keeper)[7], 42);
  keeper.reset();
  FramePool::Lease again = pool.Take(0ns);
  ASSERT_TRUE(again);
  // Take resizes a reused slot to its full size but does not clear it, so a writer must overwrite
  // whatever it needs fresh.
  EXPECT_EQ(again.bytes()[7], 42) << "the same slot, reused as it was";

  // A lease dropped without sharing gives its slot back too.
  again = FramePool::Lease();
  EXPECT_TRUE(pool.Take(0ns));
}

TEST(FramePoolTest, NextAcquisitionOfTheSameSizeKeepsWhatWasGrown) {
  FramePool pool;
  ASSERT_FALSE(pool.Prepare(kSize, 1, 8));
  std::set<const std::uint8_t*> grown;
  {
    // The inner scope returns all four slots before the next Prepare, which finds 4 existing
    // against 2 wanted and makes none.
    auto leases = TakeAll(pool, 4);
    for (auto& l : leases) grown.insert(l.bytes().data());
  }
  ASSERT_FALSE(pool.Prepare(kSize, 2, 8));
  EXPECT_EQ(pool.Slots(), 4u);
  EXPECT_EQ(pool.FreeSlots(), 4u);
  auto leases = TakeAll(pool, 4);
  for (auto& l : leases) EXPECT_TRUE(grown.contains(l.bytes().data()));
  EXPECT_EQ(pool.Slots(), 4u);

  // A smaller bound frees what lies beyond it.
  leases.clear();
  // Prepare trims free slots only, so the leases are cleared first; two of the four are then
  // deleted.
  ASSERT_FALSE(pool.Prepare(kSize, 1, 2));
  EXPECT_EQ(pool.Slots(), 2u);
  EXPECT_EQ(pool.FreeSlots(), 2u);
}

TEST(FramePoolTest, AnotherSizeReplacesTheSlots) {
  FramePool pool;
  ASSERT_FALSE(pool.Prepare(kSize, 2, 4));
  std::shared_ptr<const base::Bytes> old = pool.Take(0ns).Share();
  ASSERT_TRUE(old);
  // The free slot of the old size is deleted and the count restarts at 0, so the shared slot no
  // longer counts towards the bound.
  ASSERT_FALSE(pool.Prepare(kSize / 2, 1, 4));
  EXPECT_EQ(pool.Slots(), 1u);
  EXPECT_EQ(pool.FreeSlots(), 1u);
  EXPECT_EQ(old->size(), kSize) << "a slot out stays valid";
  old.reset();
  EXPECT_EQ(pool.FreeSlots(), 1u) << "a slot of the old size is freed when it comes back";
  auto leases = TakeAll(pool, 4);
  for (auto& l : leases) EXPECT_EQ(l.bytes().size(), kSize / 2);
}

TEST(FramePoolTest, BytesOutliveThePool) {
  std::shared_ptr<const base::Bytes> kept;
  {
    FramePool pool;
    ASSERT_FALSE(pool.Prepare(1024, 1, 1));
    FramePool::Lease lease = pool.Take(0ns);
    lease.bytes()[0] = 9;
    kept = std::move(lease).Share();
  }
  // The allocator in the shared pointer's control block owns a reference to the pool's core, which
  // keeps the slot's way back alive after the pool is destroyed.
  EXPECT_EQ((*kept)[0], 9);  // freed with the last holder, not with the pool
}

}  // namespace
}  // namespace lumrake::andor3
