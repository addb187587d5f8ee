// HmCompactMem: what it moves, what it leaves, and what it gives back.
//
// The store each test compacts is made the way a host makes one: many
// handles across many zones, most of them then disposed of, so that every
// zone is left sparse. Each kept handle carries a pattern and some flags;
// after a compaction every one must hold the same bytes, size and flags,
// and the store must be sound.
#include <algorithm>
#include <random>
#include <vector>

#include "hmem_compact.h"
#include "support/diagnostics.h"
#include "support/store_fixture.h"

namespace hmem::testing {
namespace {

struct Kept {
  Handle h;
  std::uint32_t size;
  std::uint32_t tag;
  Ptr before;  // *h before the compaction
};

class CompactionTest : public StoreTest {
 protected:
  std::vector<Kept> kept;

  // `count` handles of 500-3,500 bytes, one in `keepOneIn` kept; every
  // fourth kept handle purgeable, every seventh a resource handle, none
  // locked.
  void makeSparseStore(int count, int keepOneIn) {
    std::mt19937 rng(5);
    std::vector<Handle> all;
    for (int i = 0; i < count; ++i) {
      Handle h = HmNewHandle(500 + static_cast<std::uint32_t>(rng() % 3000));
      ASSERT_NE(h, nullptr);
      all.push_back(h);
    }
    std::shuffle(all.begin(), all.end(), rng);
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (i % static_cast<std::size_t>(keepOneIn) != 0) {
        HmDisposeHandle(all[i]);
        continue;
      }
      keep(all[i]);
      if (kept.size() % 4 == 0) HmHPurge(all[i]);
      if (kept.size() % 7 == 0) SetResHandle(all[i], 1);
    }
  }

  void keep(Handle h) {
    const auto tag = static_cast<std::uint32_t>(kept.size() + 1);
    const std::uint32_t size = store::loadSize(*rec(h));
    fillPattern(*h, size, tag);
    kept.push_back(Kept{h, size, tag, nullptr});
  }

  void noteAddresses() {
    for (Kept& k : kept) k.before = *k.h;
  }

  // Every kept handle as it was, save perhaps where its block is.
  void expectUnchanged(const std::vector<std::uint16_t>& flags) {
    for (std::size_t i = 0; i < kept.size(); ++i) {
      const Kept& k = kept[i];
      SCOPED_TRACE("kept handle " + std::to_string(i));
      ASSERT_NE(*k.h, nullptr) << "purged";
      EXPECT_EQ(store::loadSize(*rec(k.h)), k.size);
      EXPECT_TRUE(hasPattern(*k.h, k.size, k.tag));
      EXPECT_EQ(store::loadFlags(*rec(k.h)), flags[i]);
    }
    EXPECT_EQ(storeProblems(), "");
  }

  std::vector<std::uint16_t> flagsNow() const {
    std::vector<std::uint16_t> out;
    for (const Kept& k : kept) out.push_back(store::loadFlags(*rec(k.h)));
    return out;
  }

  std::size_t movedCount() const {
    return static_cast<std::size_t>(
        std::count_if(kept.begin(), kept.end(), [](const Kept& k) { return *k.h != k.before; }));
  }
};

// The zones that stay end nearly full: no more of them than the live
// blocks' charges need, with one largest block's margin each, and one more
// for the bucket the choice may stop short by.
TEST_F(CompactionTest, EmptiesTheSparsestZonesAndGivesThemBack) {
  ASSERT_NO_FATAL_FAILURE(makeSparseStore(4000, 10));
  const std::vector<std::uint16_t> flags = flagsNow();
  noteAddresses();
  const HmStats before = stats();
  ASSERT_GT(before.zonesAlive, 20u);
  std::uint64_t charged = 0;
  for (const Kept& k : kept) charged += k.size + store::kBlockOverhead;

  const std::uint32_t given = HmCompactMem(0);

  const HmStats after = stats();
  const std::uint64_t destroyed = after.zonesDestroyed - before.zonesDestroyed;
  EXPECT_EQ(given, destroyed * kHmCompactZoneBytes);
  EXPECT_EQ(after.zonesCreated, before.zonesCreated);
  EXPECT_EQ(after.blocksPurged, before.blocksPurged);
  EXPECT_EQ(after.failedPlacements, before.failedPlacements);
  const std::uint64_t room = store::kZoneBudget - store::kInHeapLimit - store::kBlockOverhead;
  EXPECT_LE(after.zonesAlive, (charged + room - 1) / room + 1);
  EXPECT_GT(movedCount(), 0u);
  expectUnchanged(flags);
}

// A locked handle never moves, so its zone cannot be emptied and stays;
// the unlocked handles of the zones without one still move.
TEST_F(CompactionTest, LockedHandlesStayAndKeepTheirZones) {
  ASSERT_NO_FATAL_FAILURE(makeSparseStore(4000, 10));
  std::vector<store::Zone*> pinned;
  for (std::size_t i = 0; i < kept.size(); i += 9) {
    HmHLock(kept[i].h);
    pinned.push_back(zoneOf(kept[i].h));
  }
  const std::vector<std::uint16_t> flags = flagsNow();
  noteAddresses();
  EXPECT_GT(HmCompactMem(0), 0u);
  for (std::size_t i = 0; i < kept.size(); i += 9) EXPECT_EQ(*kept[i].h, kept[i].before);
  for (store::Zone* z : pinned) EXPECT_TRUE(store::zoneExists(z));
  EXPECT_GT(movedCount(), 0u);
  expectUnchanged(flags);
}

// A purge leaves the zones it empties; MemoryTerminate gives none back,
// and a compaction gives back every one.
TEST_F(CompactionTest, ZonesAPurgeLeftEmptyAreGivenBack) {
  std::vector<Handle> purgeable;
  while (store::zoneCount() < 3) {
    Handle h = HmNewHandle(6000);
    ASSERT_NE(h, nullptr);
    HmHPurge(h);
    purgeable.push_back(h);
  }
  const std::size_t zones = store::zoneCount();
  MemoryTerminate();
  EXPECT_EQ(store::zoneCount(), zones);
  EXPECT_EQ(HmCompactMem(0), zones * kHmCompactZoneBytes);
  EXPECT_EQ(store::zoneCount(), 0u);
  for (Handle h : purgeable) HmDisposeHandle(h);
}

// A block that grew in place past the in-heap limit moves where a block of
// its size is placed: to the global zone.
TEST_F(CompactionTest, ABlockGrownPastTheInHeapLimitMovesToTheGlobalZone) {
  std::vector<Handle> filler(30);
  for (Handle& h : filler) h = HmNewHandle(7000);
  Handle big = HmNewHandle(8000);
  ASSERT_NE(big, nullptr);
  ASSERT_EQ(HmSetHandleSize(big, 9000), 0);
  ASSERT_FALSE(inGlobalZone(big)) << "the growth did not stay in its zone";
  keep(big);
  for (Handle h : filler) HmDisposeHandle(h);
  EXPECT_GT(HmCompactMem(0), 0u);
  EXPECT_TRUE(inGlobalZone(big));
  expectUnchanged({0});
}

// The debug modes change nothing of the above, save that with scramble on
// every unlocked handle moves, those in the global zone too.
TEST_F(CompactionTest, DebugModes) {
  const std::uint32_t modes[] = {kHmDebugScramble, kHmDebugPurgeStress, kHmDebugFill,
                                 kHmDebugCheckEveryCall, kHmDebugScramble | kHmDebugPurgeStress};
  for (const std::uint32_t mode : modes) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    resetLibrary();
    kept.clear();
    ASSERT_NO_FATAL_FAILURE(makeSparseStore(2000, 10));
    Handle global = HmNewHandle(20000);
    ASSERT_NE(global, nullptr);
    keep(global);
    HmHLock(kept[1].h);
    const std::vector<std::uint16_t> flags = flagsNow();
    noteAddresses();
    const HmStats before = stats();
    HmSetDebugMode(mode);
    EXPECT_GT(HmCompactMem(0), 0u);
    HmSetDebugMode(0);
    const HmStats after = stats();
    EXPECT_EQ(after.zonesCreated, before.zonesCreated);
    EXPECT_EQ(after.blocksPurged, before.blocksPurged);
    EXPECT_EQ(after.problemsFound, 0u);
    EXPECT_EQ(*kept[1].h, kept[1].before) << "a locked handle moved";
    if ((mode & kHmDebugScramble) != 0) {
      EXPECT_EQ(movedCount(), kept.size() - 1) << "not every unlocked handle moved";
    }
    expectUnchanged(flags);
  }
}

// Handles of `size` bytes until the newest zone refuses one: the handles
// of that zone, which is then full (the handle that made a new zone is
// disposed of, and the new zone with it).
std::vector<Handle> fillNewestZone(std::uint32_t size) {
  std::vector<Handle> made;
  const std::size_t zones = store::zoneCount();
  for (;;) {
    Handle h = HmNewHandle(size);
    if (h == nullptr) {
      ADD_FAILURE() << "no room";
      break;
    }
    if (!made.empty() && store::zoneCount() > zones + 1) {
      HmDisposeHandle(h);
      break;
    }
    made.push_back(h);
  }
  return made;
}

// A compaction that finds nothing to empty returns without walking the
// zones' lists where what it saw last still stands: a record it saw locked
// that is still there and locked, or a walk that found none, in the same
// lock epoch. Each row changes one thing after such a compaction and shows
// that the next one sees it. Zone `a` ends sparse, with a few old handles
// at the end of its list and, in some rows, new ones in front of them.
TEST_F(CompactionTest, WhatTheLastLookSawIsCheckedAgain) {
  enum class Change : std::uint8_t { kLockTaken, kLockedHandleMovedIn, kUnlocked, kDisposed };
  struct Row {
    const char* name;
    Change change;
    bool aEmptied;  // by the compaction after the change
  };
  const Row rows[] = {
      {"a lock taken in a zone seen without one", Change::kLockTaken, false},
      {"a locked handle moved in by a resize", Change::kLockedHandleMovedIn, false},
      {"the handle seen locked unlocked", Change::kUnlocked, true},
      {"the handle seen locked disposed of", Change::kDisposed, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    resetLibrary();
    std::vector<Handle> b = fillNewestZone(4000);
    std::vector<Handle> a = fillNewestZone(4000);
    ASSERT_EQ(store::zoneCount(), 2u);
    store::Zone* za = zoneOf(a[0]);
    store::Zone* zb = zoneOf(b[0]);
    Handle moving = nullptr;
    if (row.change == Change::kLockedHandleMovedIn) {
      moving = HmNewHandle(0);
      HmHLock(moving);
    }
    // Locked before the first look in the rows that release the lock: a in
    // a, and one in b in every row, so that b is never the zone emptied.
    if (row.change == Change::kUnlocked || row.change == Change::kDisposed) HmHLock(a[0]);
    HmHLock(b[1]);
    EXPECT_EQ(HmCompactMem(0), 0u) << "both zones are full";

    // a keeps its three oldest handles, b every other one: a is the
    // sparsest, and b has room for it.
    for (std::size_t i = 3; i < a.size(); ++i) HmDisposeHandle(a[i]);
    a.resize(3);
    std::vector<Handle> keptInB;
    for (std::size_t i = 0; i < b.size(); ++i) {
      if (i % 2 == 0) {
        HmDisposeHandle(b[i]);
      } else {
        keptInB.push_back(b[i]);
      }
    }
    b = keptInB;
    switch (row.change) {
      case Change::kLockTaken:
        HmHLock(a[0]);
        break;
      case Change::kLockedHandleMovedIn:
        ASSERT_EQ(HmSetHandleSize(moving, 4000), 0);
        ASSERT_EQ(zoneOf(moving), za) << "placed in the newest zone";
        break;
      case Change::kUnlocked:
        HmHUnlock(a[0]);
        break;
      case Change::kDisposed:
        HmDisposeHandle(a[0]);
        a.erase(a.begin());
        break;
    }
    // New handles in front of the old ones on a's list.
    for (int i = 0; i < 3; ++i) a.push_back(HmNewHandle(4000));
    for (Handle h : a) ASSERT_EQ(zoneOf(h), za);
    std::vector<Ptr> before(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) before[i] = *a[i];

    HmCompactMem(0);
    EXPECT_EQ(store::zoneExists(za), !row.aEmptied);
    std::size_t moved = 0;
    for (std::size_t i = 0; i < a.size(); ++i) moved += *a[i] != before[i] ? 1 : 0;
    EXPECT_EQ(moved, row.aEmptied ? a.size() : 0u);
    EXPECT_TRUE(store::zoneExists(zb));
    EXPECT_EQ(storeProblems(), "");
    for (Handle h : a) HmDisposeHandle(h);
    for (Handle h : b) HmDisposeHandle(h);
    if (moving != nullptr) HmDisposeHandle(moving);
  }
}

}  // namespace
}  // namespace hmem::testing
