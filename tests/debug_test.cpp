// The diagnostics family through the public headers: error query, heap
// check, statistics, handle walk, and the debug modes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "store/store_state.h"
#include "support/asan.h"
#include "support/diagnostics.h"
#include "support/store_fixture.h"

namespace hmem::testing {
namespace {

std::vector<std::string> checkHeap() {
  std::vector<std::string> problems;
  HmCheckHeap(
      [](const char* problem, void* context) {
        static_cast<std::vector<std::string>*>(context)->push_back(problem);
      },
      &problems);
  return problems;
}

class DiagnosticsTest : public StoreTest {};

TEST_F(DiagnosticsTest, MemErrorIsTheCallingThreadsOwn) {
  HmDisposeHandle(nullptr);
  EXPECT_EQ(HmMemError(), kMemErrNilHandle);
  std::int32_t other = 1;
  std::thread([&] { other = HmMemError(); }).join();
  EXPECT_EQ(other, 0);
  Handle h = HmNewHandle(10);
  EXPECT_EQ(HmMemError(), 0);
  HmDisposeHandle(h);
}

TEST_F(DiagnosticsTest, CheckHeapReportsExactlyTheCorruptedRecord) {
  Handle a = HmNewHandle(100);
  Handle b = HmNewHandle(200);
  EXPECT_TRUE(checkHeap().empty());
  const std::uint32_t real = corruptStoredSize(b, 123);
  const std::vector<std::string> problems = checkHeap();
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find("stores size 123, its block has 200"), std::string::npos)
      << problems[0];
  corruptStoredSize(b, real);
  EXPECT_EQ(HmCheckHeap(nullptr, nullptr), 0);
  HmDisposeHandle(a);
  HmDisposeHandle(b);
}

// A scripted sequence whose every figure is known.
TEST_F(DiagnosticsTest, StatisticsMatchAScriptedSequence) {
  Handle a = HmNewHandle(100);  // zone 1 is made
  Handle b = HmNewHandle(200);
  Handle c = HmNewHandle(9000);           // global
  Handle e = HmNewHandle(0);              // empty
  ASSERT_EQ(HmSetHandleSize(a, 300), 0);  // grows in place
  ASSERT_EQ(HmSetHandleSize(b, 50), 0);   // a shrink moves
  HmHPurge(a);
  HmHPurge(c);
  SetResHandle(c, 1);
  ASSERT_EQ(MemoryTerminate(), 0);  // purges a (emptied) and c (released)
  faults::failNext(faults::Site::kGlobalAlloc, 2);
  EXPECT_EQ(HmNewHandle(10000), nullptr);  // no room: a failed placement

  const HmStats s = stats();
  EXPECT_EQ(s.version, static_cast<std::uint32_t>(kHmStatsVersion));
  EXPECT_EQ(s.size, sizeof(HmStats));
  EXPECT_EQ(s.zonesCreated, 1u);
  EXPECT_EQ(s.zonesDestroyed, 0u);
  EXPECT_EQ(s.zonesAlive, 1u);
  EXPECT_EQ(s.heapZoneBlocks, 1u);  // b
  EXPECT_EQ(s.heapZoneBytes, 50u);
  EXPECT_EQ(s.globalZoneBlocks, 0u);
  EXPECT_EQ(s.globalZoneBytes, 0u);
  EXPECT_EQ(s.recordsInUse, 3u);  // a (empty), b, e; c was released
  EXPECT_EQ(s.poolBlocks, 1u);
  EXPECT_EQ(s.recordsInUse + s.recordsFree, s.poolBlocks * store::kRecordsPerPoolBlock);
  // MemoryTerminate's purges of the global zone and of zone 1, and the
  // failed placement's purge of the global zone, where the emptied,
  // still purgeable a is something to consider.
  EXPECT_EQ(s.purgesRun, 3u);
  EXPECT_EQ(s.blocksPurged, 2u);
  EXPECT_EQ(s.resourcesReleased, 1u);
  EXPECT_EQ(s.movesOnResize, 1u);
  EXPECT_EQ(s.failedPlacements, 1u);
  EXPECT_EQ(s.problemsFound, 0u);

  HmDisposeHandle(b);  // the zone goes with its last block
  HmDisposeHandle(a);
  HmDisposeHandle(e);
  const HmStats after = stats();
  EXPECT_EQ(after.zonesDestroyed, 1u);
  EXPECT_EQ(after.zonesAlive, after.zonesCreated - after.zonesDestroyed);
  EXPECT_EQ(after.recordsInUse, 0u);

  // An older caller's smaller struct gets the fields it has, no more.
  struct {
    HmStats head;
    std::uint64_t beyond;
  } older{};
  older.head.size = offsetof(HmStats, zonesCreated);
  older.beyond = 99;
  HmGetStats(&older.head);
  EXPECT_EQ(older.head.zonesAlive, 0u);
  EXPECT_EQ(older.head.zonesCreated, 0u);  // not filled
  EXPECT_EQ(older.beyond, 99u);
}

TEST_F(DiagnosticsTest, WalkVisitsExactlyTheLiveHandles) {
  std::set<Handle> live;
  for (std::uint32_t size : {0u, 10u, 300u, 8192u, 8193u, 20000u}) live.insert(HmNewHandle(size));
  Handle gone = HmNewHandle(50);
  HmDisposeHandle(gone);
  Handle flagged = HmNewHandle(40);
  HmHLock(flagged);
  HmHPurge(flagged);
  SetResHandle(flagged, 1);
  live.insert(flagged);

  struct Seen {
    std::set<Handle> handles;
    bool right = true;
  } seen;
  const std::int32_t count = HmWalkHandles(
      [](Handle h, std::uint32_t size, std::uint32_t flags, std::int32_t inGlobal, void* context) {
        auto* s = static_cast<Seen*>(context);
        s->handles.insert(h);
        s->right = s->right && size == HmGetHandleSize(h) &&
                   (inGlobal != 0) == (*h == nullptr || size > 8192) && flags <= 7;
        return 0;
      },
      &seen);
  EXPECT_EQ(count, static_cast<std::int32_t>(live.size()));
  EXPECT_EQ(seen.handles, live);
  EXPECT_TRUE(seen.right);

  std::pair<Handle, std::uint32_t> probe{flagged, 0};
  HmWalkHandles(
      [](Handle h, std::uint32_t, std::uint32_t f, std::int32_t, void* context) {
        auto* out = static_cast<std::pair<Handle, std::uint32_t>*>(context);
        if (h == out->first) out->second = f;
        return 0;
      },
      &probe);
  EXPECT_EQ(probe.second, 7u);  // purgeable, locked, resource

  // A non-zero return stops the walk.
  int calls = 0;
  EXPECT_EQ(HmWalkHandles([](Handle, std::uint32_t, std::uint32_t, std::int32_t,
                             void* context) { return ++*static_cast<int*>(context) == 2 ? 1 : 0; },
                          &calls),
            2);
  for (Handle h : live) HmDisposeHandle(h);
}

TEST_F(DiagnosticsTest, DebugModesSetAndGet) {
  EXPECT_EQ(HmGetDebugMode(), 0u);
  EXPECT_EQ(HmSetDebugMode(kHmDebugScramble | kHmDebugFill), 0u);
  EXPECT_EQ(HmGetDebugMode(), static_cast<std::uint32_t>(kHmDebugScramble | kHmDebugFill));
  EXPECT_EQ(HmSetDebugMode(0), static_cast<std::uint32_t>(kHmDebugScramble | kHmDebugFill));
}

// Scramble: every resize to a non-zero size moves, also one that would have
// fitted in place, so a stale copy of *h can never keep working by luck.
TEST_F(DiagnosticsTest, ScrambleMovesEveryResize) {
  HmSetDebugMode(kHmDebugScramble);
  Handle h = HmNewHandle(100);
  std::memcpy(*h, "contents", 9);
  for (std::uint32_t size : {200u, 200u, 150u, 9000u, 12000u, 300u}) {
    SCOPED_TRACE(size);
    const Ptr before = *h;
    ASSERT_EQ(HmSetHandleSize(h, size), 0);
    EXPECT_NE(*h, before);
    EXPECT_STREQ(*h, "contents");
  }
  EXPECT_EQ(storeProblems(), "");
  HmDisposeHandle(h);
}

#if HMEM_TEST_ASAN
TEST_F(DiagnosticsTest, ScrambledOldAddressIsReportedByAddressSanitizer) {
  HmSetDebugMode(kHmDebugScramble);
  Handle h = HmNewHandle(100);
  // Would grow in place without scramble: the stale read would work.
  const Ptr stale = *h;
  ASSERT_EQ(HmSetHandleSize(h, 120), 0);
  EXPECT_DEATH(readByte(stale), "AddressSanitizer");
  HmDisposeHandle(h);
}
#endif

TEST_F(DiagnosticsTest, PurgeStressPurgesBeforeEveryAllocation) {
  Handle purgeable = HmNewHandle(64);
  Handle resource = HmNewHandle(64);
  Handle locked = HmNewHandle(64);
  Handle plain = HmNewHandle(64);
  HmHPurge(purgeable);
  HmHPurge(resource);
  SetResHandle(resource, 1);
  HmHPurge(locked);
  HmHLock(locked);
  HmSetDebugMode(kHmDebugPurgeStress);
  Handle next = HmNewHandle(16);
  EXPECT_EQ(*purgeable, nullptr);  // emptied at once, not on a rare day
  // Released: the handle is gone, and its record, first on the free list,
  // went at once to the new handle.
  EXPECT_EQ(next, resource);
  EXPECT_NE(*locked, nullptr);
  EXPECT_NE(*plain, nullptr);
  // The handle being resized is still never purged by its own resize.
  HmHUnlock(locked);
  ASSERT_EQ(HmSetHandleSize(locked, 200), 0);
  EXPECT_NE(*locked, nullptr);
  for (Handle h : {purgeable, locked, plain, next})
    HmDisposeHandle(h);  // next is resource's record
}

TEST_F(DiagnosticsTest, CheckEveryCallReportsThroughTheHook) {
  Handle h = HmNewHandle(100);
  const std::uint32_t real = corruptStoredSize(h, 7);
  std::vector<std::string> reported;
  HmSetDebugReport(
      [](const char* problem, void* context) {
        static_cast<std::vector<std::string>*>(context)->push_back(problem);
      },
      &reported);
  HmSetDebugMode(kHmDebugCheckEveryCall);
  Handle other = HmNewHandle(10);  // the check runs on entry
  HmHPurge(other);
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_NE(reported[0].find("stores size 7"), std::string::npos) << reported[0];
  EXPECT_EQ(stats().problemsFound, 2u);
  HmSetDebugReport(nullptr, nullptr);  // without a hook problems are only counted
  HmDisposeHandle(other);
  EXPECT_EQ(stats().problemsFound, 3u);
  HmSetDebugMode(0);
  corruptStoredSize(h, real);
  HmDisposeHandle(h);
}

// The check of every call on a store of thousands of handles over many
// zones: each call is checked for what it touches, and the whole store on
// one call in hundreds.
class EntryCheckTest : public DiagnosticsTest {
 protected:
  std::vector<Handle> handles;
  std::vector<std::string> reported;

  void SetUp() override {
    DiagnosticsTest::SetUp();
    std::mt19937 rng(3);
    for (int i = 0; i < 3000; ++i) {
      handles.push_back(HmNewHandle(500 + static_cast<std::uint32_t>(rng() % 3000)));
    }
    HmSetDebugReport(
        [](const char* problem, void* context) {
          static_cast<std::vector<std::string>*>(context)->push_back(problem);
        },
        &reported);
    HmSetDebugMode(kHmDebugCheckEveryCall);
  }
  void TearDown() override {
    HmSetDebugMode(0);
    HmSetDebugReport(nullptr, nullptr);
    for (Handle h : handles) HmDisposeHandle(h);
    DiagnosticsTest::TearDown();
  }

  // A handle whose zone is not h's.
  Handle elsewhere(Handle h) const {
    for (Handle other : handles) {
      if (zoneOf(other) != zoneOf(h)) return other;
    }
    return nullptr;
  }
};

// Writes n bytes without the memory tools' checks: for damage made on
// purpose, where the arena keeps the bytes out of bounds.
#if HMEM_TEST_ASAN
__attribute__((no_sanitize("address")))
#endif
void writeRaw(char* to, const char* from, std::size_t n) {
  volatile char* v = to;
  for (std::size_t i = 0; i < n; ++i) v[i] = from[i];
}

// What a call checks on entry: damage to what it touches is reported by
// that call, and by no call before it that touches something else.
TEST_F(EntryCheckTest, DamageIsReportedByTheNextCallThatTouchesIt) {
  ASSERT_GT(store::entryWalkInterval(), 100u) << "the store is too small to show it";
  using Repair = std::function<void()>;
  struct Row {
    const char* kind;
    const char* expected;  // in the line reported
    // Damages the store at handle t (which a row may dispose of) and
    // returns what puts it right; then `touch` is a call that touches it.
    std::function<Repair(Handle& t)> damage;
    std::function<void(Handle t)> touch;
  };
  auto noPurge = [](Handle t) { HmHNoPurge(t); };
  const Row rows[] = {
      {"a record's stored size", "stores size 7",
       [](Handle& t) {
         const std::uint32_t real = corruptStoredSize(t, 7);
         return Repair([t, real] { corruptStoredSize(t, real); });
       },
       noPurge},
      {"a record's stamp", "lacks the stamp",
       [](Handle& t) {
         rec(t)->stamp = 0;
         return Repair([t] { rec(t)->stamp = store::kRecordMagic; });
       },
       noPurge},
      {"a record's link to the next", "which does not link back to it",
       [this](Handle& t) {
         store::HandleRecord* real = rec(t)->next;
         rec(t)->next = rec(elsewhere(t));
         return Repair([t, real] { rec(t)->next = real; });
       },
       noPurge},
      {"a record's link to the previous", "which does not link back to it",
       [this](Handle& t) {
         store::HandleRecord* real = rec(t)->prev;
         rec(t)->prev = rec(elsewhere(t));
         return Repair([t, real] { rec(t)->prev = real; });
       },
       noPurge},
      {"a free record", "free list: record",
       [this](Handle& t) {
         HmDisposeHandle(t);  // the first free record now
         std::erase(handles, t);
         store::HandleRecord* r = rec(t);
         EXPECT_EQ(HmCheckHeap(nullptr, nullptr), 0);
         store::storeSize(*r, 5);
         // The new handle takes the record, and sets its size anew.
         return Repair([] {});
       },
       [this](Handle /*t*/) { handles.push_back(HmNewHandle(16)); }},
      {"a zone's budget", "is above the start",
       [](Handle& t) {
         store::Zone* z = zoneOf(t);
         const std::uint32_t real = z->freeBytes;
         z->freeBytes = store::kZoneBudget + 1;
         return Repair([z, real] { z->freeBytes = real; });
       },
       noPurge},
      {"a zone's mark", "still marked as being emptied",
       [](Handle& t) {
         zoneOf(t)->emptying = true;
         return Repair([z = zoneOf(t)] { z->emptying = false; });
       },
       noPurge},
      {"a zone's index entry", "below its figure",
       [](Handle& t) {
         store::Zone* z = zoneOf(t);
         store::state().index.update(z, 0);
         return Repair([z] { store::state().index.update(z, store::admissionCap(z)); });
       },
       noPurge},
      {"a zone's figure, fallen behind the index's back", "above its figure",
       [](Handle& t) {
         store::Zone* z = zoneOf(t);
         const std::uint32_t real = z->largestFree;
         z->largestFree = 0;
         return Repair([z, real] { z->largestFree = real; });
       },
       noPurge},
      {"a zone's link on the zone list", "prev link is broken",
       [](Handle& t) {
         store::Zone* z = zoneOf(t);
         store::Zone* real = z->prev;
         z->prev = z->prev != nullptr ? nullptr : z->next;
         return Repair([z, real] { z->prev = real; });
       },
       noPurge},
      {"a block's header, overrun by the block before it", "no live block of the zone's heap",
       [this](Handle& t) {
         // A handle whose block ends just ahead of t's (in the same heap,
         // or in another whose blocks share its memory): what lies between
         // is t's header.
         std::vector<Handle> byAddress = handles;
         std::sort(byAddress.begin(), byAddress.end(), [](Handle a, Handle b) { return *a < *b; });
         Handle before = nullptr;
         for (std::size_t i = 0; i + 1 < byAddress.size() && before == nullptr; ++i) {
           const char* end = *byAddress[i] + store::loadSize(*rec(byAddress[i]));
           if (*byAddress[i + 1] - end <= 32) {
             before = byAddress[i];
             t = byAddress[i + 1];
           }
         }
         if (before == nullptr) {
           ADD_FAILURE() << "no block ends just before another";
           return Repair([] {});
         }
         char* from = *before + store::loadSize(*rec(before));
         const auto n = static_cast<std::size_t>(*t - from);
         auto saved = std::make_shared<std::vector<char>>(n);
         writeRaw(saved->data(), from, n);
         const std::vector<char> damage(n, static_cast<char>(0xEE));
         writeRaw(from, damage.data(), n);
         return Repair([from, n, saved] { writeRaw(from, saved->data(), n); });
       },
       noPurge},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    Handle t = handles[handles.size() / 2];
    ASSERT_EQ(HmCheckHeap(nullptr, nullptr), 0);
    const Repair repair = row.damage(t);
    reported.clear();
    HmHNoPurge(elsewhere(t));
    EXPECT_TRUE(reported.empty()) << "reported by a call that does not touch it: "
                                  << reported.front();
    row.touch(t);
    ASSERT_FALSE(reported.empty());
    EXPECT_NE(reported.front().find(row.expected), std::string::npos) << reported.front();
    repair();
    EXPECT_EQ(HmCheckHeap(nullptr, nullptr), 0);
  }
}

// Damage to what no call touches is found by the whole-store check, which
// comes round within the interval the store's size gives.
TEST_F(EntryCheckTest, TheWholeStoreIsCheckedWithinTheInterval) {
  Handle t = handles[10];
  Handle other = elsewhere(t);
  ASSERT_EQ(HmCheckHeap(nullptr, nullptr), 0);
  const std::size_t interval = store::entryWalkInterval();
  const std::uint32_t real = corruptStoredSize(t, 7);
  std::size_t calls = 0;
  while (reported.empty() && calls <= interval) {
    HmHNoPurge(other);
    ++calls;
  }
  EXPECT_EQ(calls, interval);
  ASSERT_FALSE(reported.empty());
  EXPECT_NE(reported.front().find("stores size 7"), std::string::npos) << reported.front();
  corruptStoredSize(t, real);
}

// How long a body may take before it counts as deadlocked.
constexpr std::chrono::seconds kDeadlockLimit{20};

// What a hook that calls exports saw.
struct HookCalls {
  int calls = 0;
  bool exportsWorked = true;
};

// A report hook that calls exports which take the manager lock.
void hookCallingExports(const char* /*problem*/, void* context) {
  auto* seen = static_cast<HookCalls*>(context);
  ++seen->calls;
  Handle x = HmNewHandle(16);
  seen->exportsWorked = seen->exportsWorked && x != nullptr;
  HmDisposeHandle(x);
  (void)stats();
  seen->exportsWorked = seen->exportsWorked && HmCheckHeap(nullptr, nullptr) == 1;
}

// Hooks are called once the manager lock is released, so they may call any
// export. With the check on every call, the checks of the exports a hook
// calls count what they find but do not call the hook again.
TEST_F(DiagnosticsTest, ReportHooksMayCallExportsThatTakeTheLock) {
  Handle h = HmNewHandle(100);
  const std::uint32_t real = corruptStoredSize(h, 7);

  HookCalls viaCheck;
  returnsOrEnds("a HmCheckHeap hook calling exports", kDeadlockLimit,
                [&] { EXPECT_EQ(HmCheckHeap(hookCallingExports, &viaCheck), 1); });
  EXPECT_EQ(viaCheck.calls, 1);
  EXPECT_TRUE(viaCheck.exportsWorked);

  HookCalls viaMode;
  HmSetDebugReport(hookCallingExports, &viaMode);
  HmSetDebugMode(kHmDebugCheckEveryCall);
  const std::uint64_t foundBefore = stats().problemsFound;
  returnsOrEnds("a check-every-call hook calling exports", kDeadlockLimit, [] {
    Handle y = HmNewHandle(10);
    HmDisposeHandle(y);
  });
  HmSetDebugMode(0);
  HmSetDebugReport(nullptr, nullptr);
  EXPECT_EQ(viaMode.calls, 2);  // the two calls of the body, not those of the hook
  EXPECT_TRUE(viaMode.exportsWorked);
  // The body's two checks and the hook's two HmNewHandle/HmDisposeHandle
  // pairs: every check counted.
  EXPECT_EQ(stats().problemsFound - foundBefore, 6u);

  corruptStoredSize(h, real);
  HmDisposeHandle(h);
}

TEST_F(DiagnosticsTest, FillShowsUnfilledAndFreedBytes) {
  HmSetDebugMode(kHmDebugFill);
  auto all = [](const char* p, std::size_t n, unsigned char v) {
    for (std::size_t i = 0; i < n; ++i) {
      if (static_cast<unsigned char>(p[i]) != v) return false;
    }
    return true;
  };
  Handle big = HmNewHandle(9000);  // a global block, not asked to be cleared
  EXPECT_TRUE(all(*big, 9000, 0xAA));
  Handle cleared = HmNewHandleClear(9000);
  EXPECT_TRUE(all(*cleared, 9000, 0));
  Handle small = HmNewHandle(100);  // heap-zone blocks are always zero-filled
  EXPECT_TRUE(all(*small, 100, 0));
  ASSERT_EQ(HmSetHandleSize(small, 200), 0);  // grows in place
  EXPECT_TRUE(all(*small, 100, 0));
  EXPECT_TRUE(all(*small + 100, 100, 0xAA));
#if !HMEM_TEST_ASAN
  // The freed block keeps the freed pattern between the heap's own links
  // (up to two pointers at either end: 8 bytes on 32 bits, 16 on 64), until
  // the space is used again.
  constexpr std::size_t kLinks = 2 * sizeof(void*);
  const Ptr old = *small;
  ASSERT_EQ(HmSetHandleSize(small, 50), 0);  // a shrink moves and frees the old block
  EXPECT_TRUE(all(old + kLinks, 200 - 2 * kLinks, 0x55));
#endif
  for (Handle h : {big, cleared, small}) HmDisposeHandle(h);
}

}  // namespace
}  // namespace hmem::testing
