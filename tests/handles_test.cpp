// The handle operations through the public header: creating, disposing,
// resizing, emptying, and the attribute bits.
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "support/store_fixture.h"

namespace hmem::testing {
namespace {

bool allZero(const void* p, std::uint32_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (std::uint32_t i = 0; i < n; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

class CreateDisposeTest : public StoreTest {};

TEST_F(CreateDisposeTest, NewHandleSizesAndZeroFill) {
  Handle empty = HmNewHandle(0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(*empty, nullptr);
  EXPECT_EQ(HmGetHandleSize(empty), 0u);
  EXPECT_TRUE(inGlobalZone(empty));
  EXPECT_TRUE(onList(store::globalZone(), empty));

  Handle small = HmNewHandle(100);
  ASSERT_NE(small, nullptr);
  EXPECT_TRUE(allZero(*small, 100));

  // Large blocks are not promised to be zero; the Clear variant zeroes them.
  // Dirty the memory first so a fresh zero page cannot hide a missing fill.
  Handle dirty = HmNewHandle(9000);
  std::memset(*dirty, 0xEE, 9000);
  HmDisposeHandle(dirty);
  Handle cleared = HmNewHandleClear(9000);
  ASSERT_NE(cleared, nullptr);
  EXPECT_TRUE(allZero(*cleared, 9000));
  EXPECT_EQ(HmNewHandleClear(0) != nullptr, true);

  for (Handle h : {empty, small, cleared}) HmDisposeHandle(h);
  EXPECT_EQ(lastError(), 0);
}

// Handle data is aligned for any value the host may keep in it: 16 bytes on
// 64 bits, 8 on 32, in heap zones and in the global zone alike, however
// the blocks before it were sized, and after resizes that move it.
TEST_F(CreateDisposeTest, DataIsAlignedForAnyValue) {
  const std::uintptr_t alignment = sizeof(void*) == 8 ? 16 : 8;
  const std::uint32_t sizes[] = {1,   8,    9,    15,   16,   17,   24,     100,      255,
                                 256, 1000, 4095, 8192, 8193, 9000, 100000, 1u << 20, 2u << 20,
                                 3,   40,   56,   7,    200,  5000, 12,     8191};
  std::vector<Handle> held;
  auto aligned = [&](Handle h) {
    return (reinterpret_cast<std::uintptr_t>(*h) & (alignment - 1)) == 0;
  };
  for (const std::uint32_t n : sizes) {
    SCOPED_TRACE(n);
    for (Handle h : {HmNewHandle(n), HmNewHandleClear(n)}) {
      ASSERT_NE(h, nullptr);
      EXPECT_TRUE(aligned(h)) << *h;
      held.push_back(h);
    }
  }
  // Growth that moves (a live neighbour follows), within heap zones and
  // within the global zone.
  for (std::size_t i = 0; i < held.size(); i += 3) {
    const std::uint32_t n = HmGetHandleSize(held[i]);
    SCOPED_TRACE(n);
    ASSERT_EQ(HmSetHandleSize(held[i], n < 8192 ? n + 1000 : n + 100000), 0);
    EXPECT_TRUE(aligned(held[i])) << *held[i];
  }
  for (Handle h : held) HmDisposeHandle(h);
}

TEST_F(CreateDisposeTest, ReportedSizeOfResourceHandles) {
  struct Case {
    std::uint32_t stored;
    std::uint32_t reported;
  };
  // Below 10 bytes a resource handle reports 0 instead of a wrapped size.
  const Case cases[] = {{110, 100}, {10, 0}, {9, 0}, {1, 0}, {0, 0}, {30, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    Handle h = HmNewHandle(c.stored);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(SetResHandle(h, 1), 1);
    EXPECT_EQ(HmGetHandleSize(h), c.reported);
    SetResHandle(h, 0);
    EXPECT_EQ(HmGetHandleSize(h), c.stored);
    HmDisposeHandle(h);
  }
  EXPECT_EQ(HmGetHandleSize(nullptr), 0u);
}

TEST_F(CreateDisposeTest, DisposeRejectsWhatIsNotALiveRecord) {
  Handle h = HmNewHandle(64);
  alignas(16) static char notARecord[64] = {};
  int onStack = 0;
  const Handle rejected[] = {
      nullptr,
      reinterpret_cast<Handle>(notARecord),
      reinterpret_cast<Handle>(&onStack),
      reinterpret_cast<Handle>(reinterpret_cast<char*>(h) + 4),  // inside a record
      reinterpret_cast<Handle>(*h),                              // the data, not the record
  };
  for (Handle bad : rejected) {
    SCOPED_TRACE(static_cast<const void*>(bad));
    HmDisposeHandle(bad);
    EXPECT_EQ(lastError(), kMemErrNilHandle);
  }
  EXPECT_NE(*h, nullptr);
  EXPECT_EQ(storeProblems(), "");
  HmDisposeHandle(h);
  EXPECT_EQ(lastError(), 0);
}

TEST_F(CreateDisposeTest, DisposeUnlocksAndASecondDisposeChangesNothing) {
  Handle h = HmNewHandle(32);
  HmHLock(h);
  HmDisposeHandle(h);
  EXPECT_EQ(lastError(), 0);
  EXPECT_TRUE(isFree(h));
  EXPECT_EQ(rec(h)->stamp, store::kRecordMagic);
  const std::string before = storeProblems();
  HmDisposeHandle(h);  // passes the stamp test; its zone is already null
  EXPECT_EQ(lastError(), 0);
  EXPECT_EQ(storeProblems(), before);
  EXPECT_EQ(NilHandle(nullptr), nullptr);
  Handle g = HmNewHandle(1);
  EXPECT_EQ(NilHandle(g), nullptr);
  EXPECT_TRUE(isFree(g));
}

class ResizeTest : public StoreTest {};

TEST_F(ResizeTest, GrowInPlaceMoveAndShrink) {
  struct Case {
    const char* name;
    std::uint32_t from;
    std::uint32_t to;
    bool sameZone;  // stays in its heap zone
    bool global;    // ends in the global zone
  };
  const Case cases[] = {
      {"grow within budget", 100, 200, true, false},
      {"grow by 8,000 past the in-heap limit", 8000, 16000, true, false},
      {"grow by more than 8,192 moves to global", 100, 9000, false, true},
      {"shrink moves within the heap zones", 300, 120, true, false},
      {"global grows in place", 9000, 20000, true, true},
      {"global shrinks in place", 9000, 500, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Handle h = HmNewHandle(c.from);
    ASSERT_NE(h, nullptr);
    fillPattern(*h, c.from, c.from);
    store::Zone* before = zoneOf(h);
    const Ptr oldData = *h;
    ASSERT_EQ(HmSetHandleSize(h, c.to), 0);
    EXPECT_EQ(HmGetHandleSize(h), c.to);
    EXPECT_TRUE(hasPattern(*h, c.from < c.to ? c.from : c.to, c.from));
    EXPECT_EQ(inGlobalZone(h), c.global);
    if (c.sameZone) {
      EXPECT_EQ(zoneOf(h), before);
    }
    if (c.to < c.from && !c.global) {
      EXPECT_NE(*h, oldData);
    }
    EXPECT_EQ(storeProblems(), "");
    HmDisposeHandle(h);
  }
}

TEST_F(ResizeTest, ResizeToZeroAndBackKeepsFlags) {
  Handle h = HmNewHandle(40);
  HmHLock(h);
  HmHPurge(h);
  ASSERT_EQ(HmSetHandleSize(h, 0), 0);
  EXPECT_EQ(*h, nullptr);
  EXPECT_EQ(HmGetHandleSize(h), 0u);
  EXPECT_TRUE(inGlobalZone(h));
  EXPECT_EQ(HmHGetState(h), 1);
  EXPECT_EQ(store::zoneCount(), 0u);    // its zone went with its only block
  ASSERT_EQ(HmSetHandleSize(h, 0), 0);  // already empty: left alone

  HmHUnlock(h);
  ASSERT_EQ(HmReallocateHandle(h, 50), 0);
  ASSERT_NE(*h, nullptr);
  EXPECT_TRUE(allZero(*h, 50));
  EXPECT_TRUE(store::isHeapZone(zoneOf(h)));
  EXPECT_EQ(IsPurgeableHandle(h), 1);
  HmDisposeHandle(h);
}

TEST_F(ResizeTest, FailuresLeaveTheHandleAsItWas) {
  EXPECT_EQ(HmSetHandleSize(nullptr, 10), 1);
  EXPECT_EQ(lastError(), kMemErrHandleFault);

  Handle h = HmNewHandle(300);
  fillPattern(*h, 300, 5);
  const Ptr data = *h;
  // A shrink needs a new block: no zone can supply one.
  noZoneCanPlace();
  EXPECT_EQ(HmSetHandleSize(h, 100), 1);
  EXPECT_EQ(lastError(), kMemErrNoRoom);
  EXPECT_EQ(*h, data);
  EXPECT_EQ(HmGetHandleSize(h), 300u);
  EXPECT_TRUE(hasPattern(*h, 300, 5));
  faults::reset();

  // A global block that can neither grow nor move.
  Handle g = HmNewHandle(9000);
  fillPattern(*g, 9000, 6);
  const Ptr gdata = *g;
  faults::failNext(faults::Site::kGlobalReAlloc, 2);
  faults::failNext(faults::Site::kGlobalAlloc, 2);
  EXPECT_EQ(HmSetHandleSize(g, 50000), 1);
  EXPECT_EQ(*g, gdata);
  EXPECT_TRUE(hasPattern(*g, 9000, 6));
  faults::reset();

  Handle e = HmNewHandle(0);
  faults::failNext(faults::Site::kGlobalAlloc, 2);
  EXPECT_EQ(HmSetHandleSize(e, 10000), 1);
  EXPECT_EQ(*e, nullptr);
  EXPECT_TRUE(inGlobalZone(e));
  for (Handle x : {h, g, e}) HmDisposeHandle(x);
}

// The handle being resized is never purged by its own resize, even when it is
// purgeable and the purge that follows a failed in-place growth runs in its
// zone.
TEST_F(ResizeTest, ResizeNeverPurgesItsOwnHandle) {
  Handle other = HmNewHandle(64);
  Handle h = HmNewHandle(64);
  HmHPurge(other);
  HmHPurge(h);
  fillPattern(*h, 64, 7);

  // In-place growth fails once, the purge runs, the retry succeeds.
  faults::failNext(faults::Site::kHeapReAlloc, 1);
  ASSERT_EQ(HmSetHandleSize(h, 128), 0);
  EXPECT_EQ(*other, nullptr);  // the zone's other purgeable handle went
  ASSERT_NE(*h, nullptr);
  EXPECT_TRUE(hasPattern(*h, 64, 7));

  // In-place growth fails twice, and the new block's zone purges too: the
  // contents still arrive.
  faults::failNext(faults::Site::kHeapReAlloc, 2);
  faults::failNext(faults::Site::kHeapAlloc, 1);
  ASSERT_EQ(HmSetHandleSize(h, 256), 0);
  ASSERT_NE(*h, nullptr);
  EXPECT_EQ(HmGetHandleSize(h), 256u);
  EXPECT_TRUE(hasPattern(*h, 64, 7));
  HmDisposeHandle(h);
  HmDisposeHandle(other);
}

TEST_F(ResizeTest, EmptyHandleClearsFlagsAndFrees) {
  Handle h = HmNewHandle(80);
  HmHLock(h);
  HmHPurge(h);
  SetResHandle(h, 1);
  HmEmptyHandle(h);
  EXPECT_EQ(lastError(), 0);
  EXPECT_EQ(*h, nullptr);
  EXPECT_EQ(HmGetHandleSize(h), 0u);
  EXPECT_EQ(rec(h)->flags & 0xF, 0);
  EXPECT_TRUE(inGlobalZone(h));
  EXPECT_EQ(store::zoneCount(), 0u);

  // Already empty: only the locked bit is cleared.
  HmHLock(h);
  HmHPurge(h);
  HmEmptyHandle(h);
  EXPECT_EQ(HmHGetState(h), 0);
  EXPECT_EQ(IsPurgeableHandle(h), 1);
  ASSERT_EQ(HmSetHandleSize(h, 20), 0);
  EXPECT_EQ(HmGetHandleSize(h), 20u);

  HmEmptyHandle(nullptr);
  EXPECT_EQ(lastError(), kMemErrNilHandle);
  HmDisposeHandle(h);
}

// Emptying moves records between zone lists, so it must wait for the manager
// lock like every other operation that does.
TEST_F(ResizeTest, EmptyHandleWaitsForTheManagerLock) {
  Handle h = HmNewHandle(80);
  std::atomic<bool> done{false};
  std::thread other;
  {
    StoreLock lock;
    other = std::thread([&] {
      HmEmptyHandle(h);
      done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load());
    EXPECT_NE(*h, nullptr);
  }
  other.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(*h, nullptr);
  HmDisposeHandle(h);
}

class AttributeTest : public StoreTest {};

TEST_F(AttributeTest, BitsAndQueries) {
  Handle h = HmNewHandle(8);
  HmHPurge(h);
  EXPECT_EQ(IsPurgeableHandle(h), 1);
  HmHLock(h);
  EXPECT_EQ(IsPurgeableHandle(h), 0);
  EXPECT_EQ(HmHGetState(h), 1);
  EXPECT_EQ(IsHandleLocked(h), 1);
  SetResHandle(h, 1);
  EXPECT_EQ(HmHGetState(h), 1);  // only the locked bit is reported
  HmHUnlock(h);
  EXPECT_EQ(IsPurgeableHandle(h), 1);
  EXPECT_EQ(HmHGetState(h), 0);
  HmHNoPurge(h);
  EXPECT_EQ(IsPurgeableHandle(h), 0);

  struct StateCase {
    std::uint32_t passed;  // what the caller passes, truncated to 8 bits
    std::int32_t locked;
  };
  for (const StateCase c :
       {StateCase{0x80, 1}, StateCase{0x100, 0}, StateCase{1, 1}, StateCase{0, 0}}) {
    HmHSetState(h, static_cast<std::uint8_t>(c.passed));
    EXPECT_EQ(HmHGetState(h), c.locked) << c.passed;
  }

  struct ResCase {
    std::int32_t passed;
    bool resource;
  };
  for (const ResCase c :
       {ResCase{3, true}, ResCase{2, false}, ResCase{1, true}, ResCase{0, false}}) {
    EXPECT_EQ(SetResHandle(h, c.passed), 1);
    EXPECT_EQ((rec(h)->flags & store::kResource) != 0, c.resource) << c.passed;
  }

  HmHUnlock(h);
  EXPECT_TRUE(LockHandleHigh(h));
  EXPECT_EQ(HmHGetState(h), 1);
  HmHUnlock(h);
  HmHLockHi(h);  // locks too, so a purge cannot take the block
  EXPECT_EQ(HmHGetState(h), 1);
  HmDisposeHandle(h);
}

TEST_F(AttributeTest, NullHandles) {
  using Op = void (*)();
  struct Case {
    const char* name;
    Op op;
    std::int32_t cell;  // the last-error cell afterwards; 1 means "left alone"
  };
  const Case cases[] = {
      {"HmHLock", [] { HmHLock(nullptr); }, kMemErrHandleFault},
      {"HmHUnlock", [] { HmHUnlock(nullptr); }, kMemErrHandleFault},
      {"HmHPurge", [] { HmHPurge(nullptr); }, kMemErrHandleFault},
      {"HmHNoPurge", [] { HmHNoPurge(nullptr); }, kMemErrHandleFault},
      {"HmHGetState", [] { EXPECT_EQ(HmHGetState(nullptr), 0); }, kMemErrHandleFault},
      {"IsHandleLocked", [] { EXPECT_EQ(IsHandleLocked(nullptr), 0); }, kMemErrHandleFault},
      {"HmHSetState", [] { HmHSetState(nullptr, 1); }, kMemErrHandleFault},
      {"LockHandleHigh", [] { EXPECT_TRUE(LockHandleHigh(nullptr)); }, kMemErrHandleFault},
      {"HmHLockHi", [] { HmHLockHi(nullptr); }, 1},
      {"SetResHandle", [] { EXPECT_EQ(SetResHandle(nullptr, 1), 0); }, 1},
      {"IsPurgeableHandle", [] { EXPECT_EQ(IsPurgeableHandle(nullptr), 0); }, 1},
      {"HmIsValidHandle", [] { EXPECT_EQ(HmIsValidHandle(nullptr), 0); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handles::setLastError(1);
    c.op();
    EXPECT_EQ(lastError(), c.cell);
  }
}

TEST_F(AttributeTest, ValidityProbe) {
  Handle h = HmNewHandle(16);
  Handle empty = HmNewHandle(0);
  EXPECT_EQ(HmIsValidHandle(h), 1);
  EXPECT_EQ(HmIsValidHandle(empty), 1);
  // A readable record whose master pointer points at unreadable memory.
  Ptr unreadable[1] = {reinterpret_cast<Ptr>(std::uintptr_t{16})};
  EXPECT_EQ(HmIsValidHandle(unreadable), 0);
  EXPECT_EQ(HmIsValidHandle(reinterpret_cast<Handle>(std::uintptr_t{8})), 0);
  HmDisposeHandle(h);
  HmDisposeHandle(empty);
}

}  // namespace
}  // namespace hmem::testing
