// The handle store seen from inside: placement, budgets, admission, purging,
// zone lifetime, record reuse and the record pool.
#include <memory>
#include <random>
#include <vector>

#include "store/store_state.h"
#include "support/store_fixture.h"

namespace hmem::testing {
namespace {

using store::kZoneBudget;
using store::Zone;

class PlacementTest : public StoreTest {};

TEST_F(PlacementTest, InHeapLimitDecidesTheZoneKind) {
  struct Case {
    std::uint32_t size;
    bool heapZone;
  };
  const Case cases[] = {{1, true}, {100, true}, {8192, true}, {8193, false}, {100000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Handle h = HmNewHandle(c.size);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(store::isHeapZone(zoneOf(h)), c.heapZone);
    EXPECT_EQ(HmGetHandleSize(h), c.size);
    HmDisposeHandle(h);
  }
}

TEST_F(PlacementTest, FreshZoneBudgetAndFirstCharge) {
  Handle h = HmNewHandle(100);
  ASSERT_NE(h, nullptr);
  Zone* z = zoneOf(h);
  EXPECT_EQ(z->freeBytes, 260964u);  // 261,080 - (100 + 16)
  EXPECT_EQ(z->largestFree, 260964u);
  EXPECT_EQ(z->blockCount, 1u);
  Handle h2 = HmNewHandle(200);
  EXPECT_EQ(zoneOf(h2), z);
  EXPECT_EQ(z->freeBytes, 260964u - 216u);
  HmDisposeHandle(h2);
  EXPECT_EQ(z->freeBytes, 260964u);
  // The estimate only grows to the size of a freed block.
  EXPECT_EQ(z->largestFree, 260748u);
  HmDisposeHandle(h);
}

// Brings a new zone's budget to exactly `target` bytes with heap-zone blocks
// and returns them; the first block has `first` bytes when that is not 0.
std::vector<Handle> fillZone(std::uint32_t target, std::uint32_t first = 0) {
  std::vector<Handle> held;
  std::uint32_t left = kZoneBudget;
  if (first != 0) {
    held.push_back(HmNewHandle(first));
    left -= first + 16;
  }
  while (left - target > 2 * 8208) {
    held.push_back(HmNewHandle(8192));
    left -= 8208;
  }
  // Two blocks of at most 8,192 bytes take the rest exactly.
  const std::uint32_t rest = left - target;
  held.push_back(HmNewHandle(rest / 2 - 16));
  held.push_back(HmNewHandle(rest - rest / 2 - 16));
  return held;
}

// Whether the zones' heaps are the portable arena, whose figures the tests
// can check, rather than a system heap with its own overhead.
bool heapsReportTheirFit() {
  Handle probe = HmNewHandle(1);
  StoreLock lock;
  const bool known = platform::heapLargestFit(handles::recordOf(probe)->zone->heap) != SIZE_MAX;
  store::releaseEverything();
  return known;
}

// Filling a fresh zone with blocks of one size, it is the zone's budget that
// refuses first, never the arena: the 16 bytes charged per block cover the
// arena's own overhead.
TEST_F(PlacementTest, BudgetRefusesBeforeTheHeapDoes) {
  if (!heapsReportTheirFit()) {
    GTEST_SKIP() << "a system heap's per-block overhead is its own (Wine 8's takes 24 bytes "
                    "for a 1-byte block), so its zones may refuse on heap space first";
  }
  for (const std::uint32_t n : {1u, 8u, 16u, 100u, 1000u, 4000u, 8192u}) {
    SCOPED_TRACE(n);
    std::vector<Handle> held;
    held.push_back(HmNewHandle(n));
    Zone* z = zoneOf(held.back());
    faults::startCounting();
    for (;;) {
      Handle h = HmNewHandle(n);
      ASSERT_NE(h, nullptr);
      held.push_back(h);
      if (zoneOf(h) != z) break;
    }
    // The zone was passed over on budget alone: no failed platform call.
    EXPECT_LE(z->freeBytes, n + 16);
    // One call per block placed while counting, and one for the new zone's record.
    EXPECT_EQ(faults::callsAt(faults::Site::kHeapAlloc), held.size());
    faults::reset();
    for (Handle h : held) HmDisposeHandle(h);
  }
}

TEST_F(PlacementTest, AdmissionIsStrictOnBudgetAndInclusiveOnLargestFree) {
  std::vector<Handle> held = fillZone(1000, 5000);
  Zone* z = zoneOf(held.front());
  for (Handle h : held) ASSERT_EQ(zoneOf(h), z);
  ASSERT_EQ(z->freeBytes, 1000u);
  ASSERT_EQ(z->largestFree, 1000u);

  // Equal to the budget: refused, so a new zone takes it.
  Handle equal = HmNewHandle(1000);
  EXPECT_NE(zoneOf(equal), z);
  EXPECT_EQ(z->freeBytes, 1000u);
  HmDisposeHandle(equal);
  Handle below = HmNewHandle(999);
  EXPECT_EQ(zoneOf(below), z);
  HmDisposeHandle(below);

  // Freeing the 5,000-byte block: budget 6,016, largest-free estimate 5,000.
  HmDisposeHandle(held.front());
  held.erase(held.begin());
  EXPECT_EQ(z->freeBytes, 6016u);
  EXPECT_EQ(z->largestFree, 5000u);

  // Equal to the largest-free estimate: admitted. One byte more: refused.
  Handle atLargest = HmNewHandle(5000);
  EXPECT_EQ(zoneOf(atLargest), z);
  HmDisposeHandle(atLargest);
  Handle above = HmNewHandle(5001);
  EXPECT_NE(zoneOf(above), z);
  HmDisposeHandle(above);
  for (Handle h : held) HmDisposeHandle(h);
}

TEST_F(PlacementTest, OverheadBeyondTheBudgetNeverWrapsIt) {
  std::vector<Handle> held = fillZone(20);
  Zone* z = zoneOf(held.back());
  ASSERT_EQ(z->freeBytes, 20u);
  // 10 < 20 is admitted, but its 26 bytes of charge exceed the budget.
  Handle h = HmNewHandle(10);
  ASSERT_EQ(zoneOf(h), z);
  EXPECT_EQ(z->freeBytes, 0u);
  EXPECT_EQ(z->budgetDebt, 6u);
  EXPECT_EQ(storeProblems(), "");
  // The zone now refuses everything; the debt is repaid on the way back.
  Handle next = HmNewHandle(1);
  EXPECT_NE(zoneOf(next), z);
  HmDisposeHandle(next);
  HmDisposeHandle(h);
  EXPECT_EQ(z->freeBytes, 20u);
  EXPECT_EQ(z->budgetDebt, 0u);
  for (Handle x : held) HmDisposeHandle(x);
}

TEST_F(PlacementTest, NewestAdmittingZoneIsTriedFirst) {
  std::vector<Handle> first = fillZone(500);
  Zone* older = zoneOf(first.front());
  Handle starter = HmNewHandle(600);  // does not fit the older zone
  Zone* newer = zoneOf(starter);
  ASSERT_NE(newer, older);
  ASSERT_EQ(store::zoneListHead(), newer);

  // Both admit 100 bytes; the newer zone takes it.
  Handle small = HmNewHandle(100);
  EXPECT_EQ(zoneOf(small), newer);
  // When the newer zone cannot place a block even after its purge, the older
  // zone is tried next.
  faults::failNext(faults::Site::kHeapAlloc, 2);
  Handle fallback = HmNewHandle(100);
  EXPECT_EQ(zoneOf(fallback), older);
  for (Handle h : first) HmDisposeHandle(h);
  HmDisposeHandle(starter);
  HmDisposeHandle(small);
  HmDisposeHandle(fallback);
}

class PurgeTest : public StoreTest {};

TEST_F(PurgeTest, FailedAllocationPurgesOnlyItsZoneAndRetriesOnce) {
  // Older zone: one purgeable handle that must survive.
  std::vector<Handle> first = fillZone(500);
  Handle olderPurgeable = first.back();
  HmHPurge(olderPurgeable);
  // Newer zone: a purgeable, a purgeable resource, a locked purgeable and a
  // plain handle.
  Handle plain = HmNewHandle(600);
  Zone* newer = zoneOf(plain);
  ASSERT_NE(newer, zoneOf(olderPurgeable));
  Handle purgeable = HmNewHandle(50);
  Handle resource = HmNewHandle(60);
  Handle locked = HmNewHandle(70);
  HmHPurge(purgeable);
  HmHPurge(resource);
  SetResHandle(resource, 1);
  HmHPurge(locked);
  HmHLock(locked);
  fillPattern(*locked, 70, 3);

  faults::failNext(faults::Site::kHeapAlloc, 1);
  faults::startCounting();
  Handle h = HmNewHandle(100);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(zoneOf(h), newer);
  EXPECT_EQ(faults::callsAt(faults::Site::kHeapAlloc), 2u);  // one failure, one retry

  EXPECT_EQ(*purgeable, nullptr);
  EXPECT_EQ(HmGetHandleSize(purgeable), 0u);
  EXPECT_TRUE(inGlobalZone(purgeable));
  EXPECT_EQ(IsPurgeableHandle(purgeable), 1);  // flags survive emptying
  // The resource handle was released outright, and its record, first on the
  // free list, went at once to the new handle.
  EXPECT_EQ(h, resource);
  ASSERT_NE(*locked, nullptr);
  EXPECT_TRUE(hasPattern(*locked, 70, 3));
  EXPECT_NE(*plain, nullptr);
  EXPECT_NE(*olderPurgeable, nullptr);  // other zones are untouched
  EXPECT_EQ(storeProblems(), "");

  for (Handle x : first) HmDisposeHandle(x);
  for (Handle x : {plain, purgeable, locked, h}) HmDisposeHandle(x);  // h is resource's record
}

TEST_F(PurgeTest, GlobalZonePurgeEmptiesBehindTheWalk) {
  Handle a = HmNewHandle(9000);
  Handle b = HmNewHandle(9000);
  Handle c = HmNewHandle(9000);
  HmHPurge(a);
  HmHPurge(c);
  faults::failNext(faults::Site::kGlobalAlloc, 1);
  Handle d = HmNewHandle(10000);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(*a, nullptr);
  EXPECT_EQ(*c, nullptr);
  EXPECT_NE(*b, nullptr);
  EXPECT_EQ(store::globalZone()->blockCount, 2u);
  for (Handle x : {a, b, c, d}) HmDisposeHandle(x);
}

// Which handles a failing request may purge: a request of at most 8,192
// bytes is tried in the heap zones and purges those whose heap refuses it,
// never the global zone; a larger one is tried in the global zone only and
// purges nothing else. A request larger than any block the platform can
// make fails at once: no zone is asked, so none is purged, in the
// purge-stress mode too.
TEST_F(PurgeTest, AFailingRequestPurgesOnlyTheZonesItIsTriedIn) {
  struct Case {
    const char* name;
    void (*arm)();
    std::uint64_t size;  // beyond 32 bits: the case does not apply to this target
    std::uint32_t modes;
    bool heapPurged;
    bool globalPurged;
  };
  const std::uint64_t pastLargest = std::uint64_t{store::largestBlock()} + 1;
  const Case cases[] = {
      {"a small request no heap zone places", [] { noZoneCanPlace(); }, 100, 0, true, false},
      {"a large request the global zone refuses",
       [] { faults::failNext(faults::Site::kGlobalAlloc, 2); }, 9000, 0, false, true},
      {"a request past the largest block", [] { faults::startCounting(); }, pastLargest, 0, false,
       false},
      {"a request past the largest block, purge stress on", [] { faults::startCounting(); },
       pastLargest, kHmDebugPurgeStress, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.size > UINT32_MAX) continue;  // every 32-bit size may be placed here
    Handle inHeap = HmNewHandle(100);
    Handle inGlobal = HmNewHandle(9000);
    HmHPurge(inHeap);
    HmHPurge(inGlobal);
    HmSetDebugMode(c.modes);
    c.arm();
    EXPECT_EQ(HmNewHandle(static_cast<std::uint32_t>(c.size)), nullptr);
    EXPECT_EQ(lastError(), kMemErrNoRoom);
    if (!c.heapPurged && !c.globalPurged) {
      EXPECT_EQ(faults::totalCalls(), 0u) << "the platform was asked";
    }
    faults::reset();
    HmSetDebugMode(0);
    EXPECT_EQ(*inHeap == nullptr, c.heapPurged);
    EXPECT_EQ(*inGlobal == nullptr, c.globalPurged);
    HmDisposeHandle(inHeap);
    HmDisposeHandle(inGlobal);
  }
}

TEST_F(PurgeTest, ZoneLeftEmptyByAPurgeStays) {
  Handle h = HmNewHandle(100);
  Zone* z = zoneOf(h);
  HmHPurge(h);
  noZoneCanPlace();  // its one zone purges on the way
  EXPECT_EQ(HmNewHandle(200), nullptr);
  EXPECT_EQ(lastError(), kMemErrNoRoom);
  EXPECT_EQ(*h, nullptr);
  EXPECT_TRUE(store::zoneExists(z));
  EXPECT_EQ(z->blockCount, 0u);
  // The next allocation uses it again.
  Handle again = HmNewHandle(100);
  EXPECT_EQ(zoneOf(again), z);
  HmDisposeHandle(again);
  EXPECT_FALSE(store::zoneExists(z));
  HmDisposeHandle(h);
}

class ZoneLifetimeTest : public StoreTest {};

TEST_F(ZoneLifetimeTest, LastBlockTakesTheZoneWithIt) {
  Handle h = HmNewHandle(100);
  Zone* z = zoneOf(h);
  ASSERT_TRUE(store::zoneExists(z));
  const auto heapsBefore = platform::liveCounts().heaps.load();
  HmDisposeHandle(h);
  EXPECT_EQ(lastError(), 0);
  EXPECT_FALSE(store::zoneExists(z));
  EXPECT_EQ(store::zoneCount(), 0u);
  // Its heap, with nothing but the zone's record, is kept for the next zone.
  EXPECT_TRUE(store::hasKeptZone());
  EXPECT_EQ(platform::liveCounts().heaps.load(), heapsBefore);
  EXPECT_TRUE(isFree(h));
}

std::int32_t countZone(const HmZoneInfo* /*info*/, void* context) {
  ++*static_cast<int*>(context);
  return 0;
}

int zonesWalked() {
  int n = 0;
  HmWalkZones(countZone, &n);
  return n;
}

HmStats stats() {
  HmStats s{};
  s.size = sizeof s;
  HmGetStats(&s);
  return s;
}

// The kept zone: destroyed as callers see it, its heap made again for the
// next zone, one at most, and given back with everything else.
TEST_F(ZoneLifetimeTest, DestroyedZoneIsKeptForTheNextOneAndSeenByNoCaller) {
  const int walkedEmpty = zonesWalked();
  Handle a = HmNewHandle(5000);
  ASSERT_NE(a, nullptr);
  Zone* z = zoneOf(a);
  HmDisposeHandle(a);
  EXPECT_EQ(stats().zonesAlive, 0u);
  EXPECT_EQ(stats().zonesDestroyed, 1u);
  EXPECT_EQ(zonesWalked(), walkedEmpty);
  EXPECT_EQ(HmCheckHeap(nullptr, nullptr), 0);
  ASSERT_TRUE(store::hasKeptZone());

  // The next zone is the kept one, fresh: its full budget, nothing learnt.
  Handle b = HmNewHandle(100);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(zoneOf(b), z);
  EXPECT_FALSE(store::hasKeptZone());
  EXPECT_EQ(z->freeBytes, kZoneBudget - 116);
  EXPECT_EQ(z->blockCount, 1u);
  EXPECT_EQ(stats().zonesCreated, 2u);
  EXPECT_EQ(zonesWalked(), walkedEmpty + 1);
  EXPECT_EQ(HmCheckHeap(nullptr, nullptr), 0);

  // Two zones destroyed leave one heap kept, not two.
  std::vector<Handle> first;
  while (zoneOf(first.empty() ? b : first.back()) == z) first.push_back(HmNewHandle(8000));
  Handle other = first.back();
  first.pop_back();
  ASSERT_NE(zoneOf(other), z);
  for (Handle h : first) HmDisposeHandle(h);
  HmDisposeHandle(b);
  HmDisposeHandle(other);
  EXPECT_EQ(stats().zonesAlive, 0u);
  EXPECT_EQ(platform::liveCounts().heaps.load(), 2);  // the record pool's and the kept one
  EXPECT_EQ(HmCheckHeap(nullptr, nullptr), 0);

  const StoreLock lock;
  store::releaseEverything();
  EXPECT_FALSE(store::hasKeptZone());
  EXPECT_EQ(platform::liveCounts().heaps.load(), 0);
}

// A failure injected where a heap is made fails a zone made from the kept
// heap alike, and the heap stays kept.
TEST_F(ZoneLifetimeTest, KeptZoneFailsWhereANewHeapWould) {
  for (const faults::Site site : {faults::Site::kHeapCreate, faults::Site::kHeapAlloc}) {
    SCOPED_TRACE(static_cast<int>(site));
    HmDisposeHandle(HmNewHandle(100));
    ASSERT_TRUE(store::hasKeptZone());
    faults::failNext(site, 1);
    EXPECT_EQ(HmNewHandle(100), nullptr);
    EXPECT_EQ(lastError(), kMemErrNoRoom);
    EXPECT_TRUE(store::hasKeptZone());
    EXPECT_EQ(HmCheckHeap(nullptr, nullptr), 0);
  }
}

TEST_F(ZoneLifetimeTest, MovingTheLastBlockOutDestroysTheZone) {
  Handle h = HmNewHandle(100);
  fillPattern(*h, 100, 9);
  Zone* z = zoneOf(h);
  ASSERT_EQ(HmSetHandleSize(h, 9000), 0);
  EXPECT_TRUE(inGlobalZone(h));
  EXPECT_TRUE(hasPattern(*h, 100, 9));
  EXPECT_FALSE(store::zoneExists(z));
  HmDisposeHandle(h);
}

TEST_F(ZoneLifetimeTest, ZoneThatCannotHoldItsRecordIsDestroyed) {
  const auto heapsBefore = platform::liveCounts().heaps.load();
  faults::failNext(faults::Site::kHeapAlloc, 1);  // the zone record itself
  EXPECT_EQ(HmNewHandle(100), nullptr);
  EXPECT_EQ(lastError(), kMemErrNoRoom);
  EXPECT_EQ(store::zoneCount(), 0u);
  EXPECT_EQ(platform::liveCounts().heaps.load(), heapsBefore);
}

class RecordPoolTest : public StoreTest {};

TEST_F(RecordPoolTest, FirstHandleMakesThePoolAndRecordsAreReusedLastInFirstOut) {
  EXPECT_FALSE(store::poolFigures().heapExists);
  Handle a = HmNewHandle(16);
  Handle b = HmNewHandle(16);
  EXPECT_TRUE(store::poolFigures().heapExists);
  EXPECT_EQ(store::poolFigures().poolBlocks, 1u);
  EXPECT_EQ(rec(b), rec(a) + 1);  // records come from the block in address order
  HmDisposeHandle(a);
  EXPECT_EQ(rec(a)->stamp, store::kRecordMagic);  // the stamp stays
  Handle c = HmNewHandle(0);
  EXPECT_EQ(c, a);
  HmDisposeHandle(b);
  HmDisposeHandle(c);
  EXPECT_EQ(HmNewHandle(5), c);
  EXPECT_EQ(HmNewHandle(5), b);
}

TEST_F(RecordPoolTest, PoolBlockFailureGivesNullAndReturnsTheBlock) {
  faults::failNext(faults::Site::kPoolBlock, 1);
  EXPECT_EQ(HmNewHandle(100), nullptr);
  EXPECT_EQ(lastError(), kMemErrNoRoom);
  EXPECT_EQ(store::zoneCount(), 0u);  // the zone made for the block is gone
  faults::failNext(faults::Site::kPoolBlock, 1);
  EXPECT_EQ(HmNewHandle(20000), nullptr);
  EXPECT_EQ(store::globalZone()->blockCount, 0u);
  EXPECT_EQ(platform::liveCounts().globalObjects.load(), 0);
  faults::failNext(faults::Site::kPoolBlock, 1);
  EXPECT_EQ(HmNewHandle(0), nullptr);
  EXPECT_EQ(lastError(), kMemErrNoRoom);
}

TEST_F(RecordPoolTest, PoolHeapMaximumCapsTheRecordCount) {
  std::vector<Handle> handles;
  for (;;) {
    Handle h = HmNewHandle(0);
    if (h == nullptr) break;
    handles.push_back(h);
    ASSERT_LT(handles.size(), 1000000u);
  }
  EXPECT_EQ(lastError(), kMemErrNoRoom);
  const store::PoolFigures figures = store::poolFigures();
  EXPECT_EQ(handles.size(), figures.recordsTotal);
  EXPECT_EQ(figures.recordsFree, 0u);
  // The pool heap holds at most its maximum in 16 KiB blocks.
  EXPECT_LE(figures.poolBlocks * store::kPoolBlockBytes, store::kPoolHeapMaximum);
  EXPECT_GE(figures.poolBlocks, store::kPoolHeapMaximum / store::kPoolBlockBytes - 1);
  std::cout << "record pool holds " << figures.recordsTotal << " records in " << figures.poolBlocks
            << " blocks of " << store::kRecordsPerPoolBlock << "\n";
  // Data still fits in the zones, but no record is left for it.
  EXPECT_EQ(HmNewHandle(100), nullptr);
  EXPECT_EQ(store::zoneCount(), 0u);
  HmDisposeHandle(handles.back());
  handles.pop_back();
  Handle h = HmNewHandle(100);
  EXPECT_NE(h, nullptr);
  handles.push_back(h);
  for (Handle x : handles) HmDisposeHandle(x);
}

// Placement must be the one walking the zone list gives: newest first, the
// first zone that admits the request and whose heap then yields a block.
// (Nothing here is purgeable, so a failing zone's purge frees nothing and its
// retry fails too.)
TEST_F(PlacementTest, PlacementMatchesAWalkOfTheZoneList) {
  if (!heapsReportTheirFit()) {
    GTEST_SKIP() << "a system heap cannot tell its largest fit, so the walk cannot predict "
                    "which zone's heap yields the block";
  }
  std::mt19937 rng(1234);
  std::vector<Handle> live;
  for (int step = 0; step < 20000; ++step) {
    if (live.empty() || rng() % 5 < 3) {
      const auto n = static_cast<std::uint32_t>(1 + rng() % 8192);
      Zone* expected = nullptr;
      {
        StoreLock lock;
        for (Zone* z = store::zoneListHead(); z != nullptr; z = z->next) {
          if (store::admits(z, n) && platform::heapLargestFit(z->heap) >= n) {
            expected = z;
            break;
          }
        }
      }
      Handle h = HmNewHandle(n);
      ASSERT_NE(h, nullptr);
      if (expected != nullptr) {
        ASSERT_EQ(zoneOf(h), expected) << "step " << step;
      } else {
        ASSERT_EQ(zoneOf(h), store::zoneListHead()) << "a new zone, step " << step;
      }
      live.push_back(h);
    } else {
      const std::size_t i = rng() % live.size();
      HmDisposeHandle(live[i]);
      live[i] = live.back();
      live.pop_back();
    }
  }
  EXPECT_GT(store::zoneCount(), 20u);
  EXPECT_EQ(storeProblems(), "");
  for (Handle h : live) HmDisposeHandle(h);
}

// The admission index must name the same zone as walking the zone list from
// its head (newest first) and taking the first zone that admits the request,
// through zones coming and going and renumbering.
TEST(ZoneIndexTest, AgreesWithAWalkNewestFirst) {
  std::mt19937 rng(1234);
  std::vector<std::unique_ptr<Zone>> storage;
  std::vector<std::pair<Zone*, std::uint32_t>> byAge;  // oldest first, with caps
  store::ZoneIndex index;
  auto walk = [&](std::size_t below, std::uint32_t n) -> Zone* {
    for (std::size_t i = below; i-- > 0;) {
      if (byAge[i].second > n) return byAge[i].first;
    }
    return nullptr;
  };
  for (int step = 0; step < 20000; ++step) {
    const auto op = static_cast<unsigned>(rng() % 10);
    if (op < 2 || byAge.empty()) {
      storage.push_back(std::make_unique<Zone>());
      const auto cap = static_cast<std::uint32_t>(rng() % 9000);
      ASSERT_TRUE(index.add(storage.back().get(), cap));
      byAge.emplace_back(storage.back().get(), cap);
    } else if (op < 4) {
      const std::size_t i = rng() % byAge.size();
      index.remove(byAge[i].first);
      byAge.erase(byAge.begin() + static_cast<std::ptrdiff_t>(i));
    } else if (op < 6) {
      auto& entry = byAge[rng() % byAge.size()];
      entry.second = static_cast<std::uint32_t>(rng() % 9000);
      index.update(entry.first, entry.second);
    } else {
      // The newest admitting zone, then each next older one, as placement
      // walks them. Requests are at most the in-heap limit.
      const auto n = static_cast<std::uint32_t>(rng() % 8193);
      std::size_t below = byAge.size();
      for (Zone* z = index.newestAdmitting(n);; z = index.olderAdmitting(z, n)) {
        Zone* expected = walk(below, n);
        ASSERT_EQ(z, expected) << "step " << step;
        if (z == nullptr) break;
        while (byAge[below - 1].first != z) --below;
        --below;
      }
    }
    ASSERT_EQ(index.liveCount(), byAge.size());
  }
  index.clear();
}

// The same at every scale the summaries change shape at (one block, one
// group, one row of groups, many rows), with the slot of the zone destroyed
// last kept for the next one made, and the summaries checked as it goes.
TEST(ZoneIndexTest, AgreesWithAWalkAtEveryScaleWithAKeptSlot) {
  struct Row {
    std::size_t zones;  // the population the sequence stays near
    int steps;
  };
  const Row rows[] = {{6, 4000}, {50, 6000}, {300, 8000}, {1500, 8000}, {5000, 6000}};
  for (const Row& row : rows) {
    const unsigned seed = 4242u + static_cast<unsigned>(row.zones);
    SCOPED_TRACE(::testing::Message() << row.zones << " zones, seed " << seed);
    std::mt19937 rng(seed);
    std::vector<std::unique_ptr<Zone>> storage;
    std::vector<std::pair<Zone*, std::uint32_t>> byAge;  // oldest first, with caps
    store::ZoneIndex index;
    bool kept = false;  // a slot is kept: no zone may go or come but by readd
    auto walk = [&](std::size_t below, std::uint32_t n) -> Zone* {
      for (std::size_t i = below; i-- > 0;) {
        if (byAge[i].second > n) return byAge[i].first;
      }
      return nullptr;
    };
    // Caps cluster low (full zones) with some high, as placement sees them.
    auto someCap = [&]() -> std::uint32_t {
      return rng() % 4 == 0 ? static_cast<std::uint32_t>(rng() % 9000)
                            : static_cast<std::uint32_t>(rng() % 600);
    };
    auto addOne = [&]() {
      storage.push_back(std::make_unique<Zone>());
      const std::uint32_t cap = someCap();
      if (kept) {
        ASSERT_TRUE(index.readd(storage.back().get(), cap));
        kept = false;
      } else {
        ASSERT_TRUE(index.add(storage.back().get(), cap));
      }
      byAge.emplace_back(storage.back().get(), cap);
    };
    while (byAge.size() < row.zones) addOne();
    for (int step = 0; step < row.steps; ++step) {
      const auto op = static_cast<unsigned>(rng() % 16);
      const bool grow = byAge.size() < row.zones;
      if (byAge.empty() || (op < 4 && grow) || (op == 4 && kept)) {
        addOne();
      } else if (op < 4 && !kept) {
        // Often the newest, whose slot is the one kept.
        const std::size_t i = rng() % 2 == 0 ? byAge.size() - 1 : rng() % byAge.size();
        if (rng() % 3 == 0) {
          index.removeKeepingSlot(byAge[i].first);
          kept = true;
        } else {
          index.remove(byAge[i].first);
        }
        byAge.erase(byAge.begin() + static_cast<std::ptrdiff_t>(i));
      } else if (op < 4) {
        index.dropKeptSlot();
        kept = false;
      } else if (op < 9) {
        auto& entry = byAge[rng() % byAge.size()];
        entry.second = someCap();
        index.update(entry.first, entry.second);
      } else {
        const auto n = static_cast<std::uint32_t>(rng() % 8193);
        std::size_t below = byAge.size();
        for (Zone* z = index.newestAdmitting(n);; z = index.olderAdmitting(z, n)) {
          ASSERT_EQ(z, walk(below, n)) << "step " << step << ", n " << n;
          if (z == nullptr) break;
          while (byAge[below - 1].first != z) --below;
          --below;
          if (rng() % 4 != 0) break;  // placement seldom goes on
        }
      }
      ASSERT_EQ(index.liveCount(), byAge.size());
      if (step % 64 == 0) {
        ASSERT_TRUE(index.summariesHold()) << "step " << step;
      }
    }
    ASSERT_TRUE(index.summariesHold());
    index.clear();
  }
}

}  // namespace
}  // namespace hmem::testing
