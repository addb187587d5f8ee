// The library's surface as a whole: the function table, the manager
// operations and MemoryTerminate.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "hmem_compact.h"
#include "support/store_fixture.h"

namespace hmem::testing {
namespace {

// Checks the exported functions from three sides. One test compares the function table with the
// functions themselves, slot by slot. Another runs a long sequence of exports with a marker in
// errno; its cases share two handles, a pointer block and an offset, so each starts from what the
// earlier ones left behind. The remaining tests cover the manager queries and MemoryTerminate: on
// a store with nothing in it, on handles in different states, and while another thread holds the
// manager lock.
class LibraryTest : public StoreTest {};

TEST_F(LibraryTest, FunctionTableSlots) {
  MemFuncs* table = GetMemFuncs();
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(GetMemFuncs(), table);
  struct Slot {
    int index;
    MemFunc function;
  };
  // The casts bring functions of different signatures to one type, so that addresses can be
  // compared. Rows must stay in slot order: the loop below expects row i to carry index i.
  const Slot slots[] = {
      {kMemFuncFillMem, reinterpret_cast<MemFunc>(&FillMem)},
      {kMemFuncInsertHandItem, reinterpret_cast<MemFunc>(&InsertHandItem)},
      {kMemFuncBlockMove, reinterpret_cast<MemFunc>(&HmBlockMove)},
      {kMemFuncDisposeHandle, reinterpret_cast<MemFunc>(&HmDisposeHandle)},
      {kMemFuncDisposePtr, reinterpret_cast<MemFunc>(&HmDisposePtr)},
      {kMemFuncGetHandleSize, reinterpret_cast<MemFunc>(&HmGetHandleSize)},
      {kMemFuncGetPtrSize, reinterpret_cast<MemFunc>(&HmGetPtrSize)},
      {kMemFuncHandToHand, reinterpret_cast<MemFunc>(&HmHandToHand)},
      {kMemFuncHLock, reinterpret_cast<MemFunc>(&HmHLock)},
      {kMemFuncHPurge, reinterpret_cast<MemFunc>(&HmHPurge)},
      {kMemFuncHUnlock, reinterpret_cast<MemFunc>(&HmHUnlock)},
      {kMemFuncNewHandle, reinterpret_cast<MemFunc>(&HmNewHandle)},
      {kMemFuncNewHandleClear, reinterpret_cast<MemFunc>(&HmNewHandleClear)},
      {kMemFuncNewPtr, reinterpret_cast<MemFunc>(&HmNewPtr)},
      {kMemFuncNewPtrClear, reinterpret_cast<MemFunc>(&HmNewPtrClear)},
      {kMemFuncPtrAndHand, reinterpret_cast<MemFunc>(&HmPtrAndHand)},
      {kMemFuncSetHandleSize, reinterpret_cast<MemFunc>(&HmSetHandleSize)},
      {kMemFuncSetPtrSize, reinterpret_cast<MemFunc>(&HmSetPtrSize)},
      {kMemFuncSetResHandle, reinterpret_cast<MemFunc>(&SetResHandle)},
  };
  static_assert(sizeof(MemFuncs) / sizeof(MemFunc) == kMemFuncCount);
  // Has to stop the test on a mismatch, because the loop indexes slots up to kMemFuncCount and
  // would read past a shorter array.
  ASSERT_EQ(std::size(slots), static_cast<std::size_t>(kMemFuncCount));
  for (int i = 0; i < kMemFuncCount; ++i) {
    EXPECT_EQ(slots[i].index, i);
    EXPECT_EQ((*table)[i], slots[i].function) << "slot " << i;
  }

  // Slot 11 called with 16 behaves exactly like HmNewHandle(16).
  auto newHandle = reinterpret_cast<HmNewHandleProc>((*table)[kMemFuncNewHandle]);
  // The call goes through the pointer cast back to its real type; calling it as a plain MemFunc
  // would be undefined behaviour.
  Handle h = newHandle(16);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(HmGetHandleSize(h), 16u);
  EXPECT_TRUE(store::isHeapZone(zoneOf(h)));
  reinterpret_cast<HmDisposeHandleProc>((*table)[kMemFuncDisposeHandle])(h);
  EXPECT_TRUE(isFree(h));
}

// The host's errno belongs to the host: no export that succeeds changes it,
// whatever system calls it made on the way (mappings, page releases, the
// readability probe, the heap check).
TEST_F(LibraryTest, SuccessfulExportsLeaveErrnoAlone) {
  // The two handles start on either side of the 8192-byte in-heap limit, so the cases reach both
  // heap-zone and global blocks.
  Handle h = HmNewHandle(100);
  Handle other = HmNewHandle(20000);
  Ptr p = HmNewPtr(64);
  ASSERT_TRUE(h && other && p);
  std::int16_t offset = 0;
  char bytes[16] = "0123456789abcde";
  HmStats stats{};
  // Set before the cases run, since HmGetStats is handed this same struct. The version field
  // starts at zero, so a nonzero one afterwards shows that the call filled it.
  stats.size = sizeof stats;
  struct Case {
    const char* name;
    std::function<bool()> call;  // true when the call succeeded
  };
  // Order matters. The offset goes from 0 to 8 in PackHandle and to 16 in UnpackHandle, h must
  // grow to 9000 bytes before data is copied into it, and the disposals of p, other and h come
  // last. Calls without a result use the comma operator to supply the bool.
  const Case cases[] = {
      {"HmNewHandle", [] { return NilHandle(HmNewHandle(5000)) == nullptr; }},
      {"HmNewHandleClear", [] { return NilHandle(HmNewHandleClear(300000)) == nullptr; }},
      {"HmGetHandleSize", [&] { return HmGetHandleSize(h) == 100; }},
      {"HmSetHandleSize", [&] { return HmSetHandleSize(h, 9000) == 0; }},
      {"HmReallocateHandle", [&] { return HmReallocateHandle(other, 50) == 0; }},
      {"HmHLock", [&] { return HmHLock(h), HmHGetState(h) == 1; }},
      {"HmHUnlock", [&] { return HmHUnlock(h), IsHandleLocked(h) == 0; }},
      {"HmHPurge", [&] { return HmHPurge(other), IsPurgeableHandle(other) == 1; }},
      {"HmHNoPurge", [&] { return HmHNoPurge(other), IsPurgeableHandle(other) == 0; }},
      {"HmHSetState", [&] { return HmHSetState(h, 0), true; }},
      {"LockHandleHigh", [&] { return LockHandleHigh(h) && (HmHUnlock(h), true); }},
      {"HmHLockHi", [&] { return HmHLockHi(h), HmHUnlock(h), true; }},
      {"SetResHandle", [&] { return SetResHandle(h, 0) == 1; }},
      {"HmIsValidHandle", [&] { return HmIsValidHandle(h) == 1; }},
      {"HmBlockMove", [&] { return HmBlockMove(bytes, *h, 16), true; }},
      {"FillMem", [&] { return FillMem(*h, 16, 0x5A), true; }},
      {"HmHandToHand",
       [&] {
         // The call replaces the handle in the variable it is given, so it gets a copy and h still
         // names the original for the later cases.
         Handle copy = h;
         return HmHandToHand(&copy) == 0 && NilHandle(copy) == nullptr;
       }},
      {"HmPtrToHand",
       [&] {
         Handle made = nullptr;
         return HmPtrToHand(bytes, &made, 16) == 0 && NilHandle(made) == nullptr;
       }},
      {"HmPtrAndHand", [&] { return HmPtrAndHand(bytes, h, 16) == 0; }},
      {"HmHandAndHand", [&] { return HmHandAndHand(other, h) == 0; }},
      {"InsertHandItem", [&] { return InsertHandItem(0, h, 4, bytes), true; }},
      {"DeleteHandItem", [&] { return DeleteHandItem(0, h, 4), true; }},
      {"PackHandle", [&] { return PackHandle(h, &offset, 8, bytes), offset == 8; }},
      {"UnpackHandle", [&] { return UnpackHandle(h, &offset, 8, bytes), offset == 16; }},
      {"HmEmptyHandle", [&] { return HmEmptyHandle(other), *other == nullptr; }},
      {"HmNewPtr", [] { return HmDisposePtr(HmNewPtr(40000)), true; }},
      {"HmNewPtrClear", [] { return HmDisposePtr(HmNewPtrClear(100)), true; }},
      {"HmGetPtrSize", [&] { return HmGetPtrSize(p) == 64; }},
      {"HmSetPtrSize", [&] { return HmSetPtrSize(&p, 5000), HmGetPtrSize(p) == 5000; }},
      {"GetMemFuncs", [] { return GetMemFuncs() != nullptr; }},
      {"InitMemoryMgr", [] { return InitMemoryMgr() == 0; }},
      {"GetMaxAllocInHeap", [] { return GetMaxAllocInHeap() == 8192; }},
      {"HmMaxMem", [] { return HmMaxMem(nullptr) == 0; }},
      {"HmPurgeSpace", [] { return HmPurgeSpace(), true; }},
      {"HmMemError", [] { return HmMemError() == 0; }},
      {"HmCheckHeap", [] { return HmCheckHeap(nullptr, nullptr) == 0; }},
      {"HmGetStats", [&] { return HmGetStats(&stats), stats.version != 0; }},
      {"HmWalkHandles", [] { return HmWalkHandles(nullptr, nullptr) >= 0; }},
      {"HmSetDebugMode", [] { return HmSetDebugMode(0) == 0; }},
      {"HmGetDebugMode", [] { return HmGetDebugMode() == 0; }},
      {"HmSetDebugReport", [] { return HmSetDebugReport(nullptr, nullptr), true; }},
      {"HmCompactMem", [] { return HmCompactMem(0), true; }},
      {"MemoryTerminate", [] { return MemoryTerminate() == 0; }},
      {"HmDisposePtr", [&] { return HmDisposePtr(p), true; }},
      {"HmDisposeHandle", [&] { return HmDisposeHandle(other), HmMemError() == 0; }},
      {"NilHandle", [&] { return NilHandle(h) == nullptr; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew for each case, after SCOPED_TRACE, whose own work might touch errno. One case that
    // changes it therefore can't fail the next, and because the marker is nonzero, clearing errno
    // to 0 is caught too.
    errno = 31337;
    EXPECT_TRUE(c.call());
    EXPECT_EQ(errno, 31337);
  }
  EXPECT_EQ(storeProblems(), "");
}

TEST_F(LibraryTest, ManagerQueries) {
  EXPECT_EQ(InitMemoryMgr(), 0);
  EXPECT_EQ(GetMaxAllocInHeap(), 8192u);
  // A nonzero start shows that HmMaxMem returns the variable's value and leaves it as it was: 77
  // in, 77 back. With no variable the answer is 0.
  std::uint32_t x = 77;
  EXPECT_EQ(HmMaxMem(&x), 77u);
  EXPECT_EQ(x, 77u);
  EXPECT_EQ(HmMaxMem(nullptr), 0u);
  HmPurgeSpace();
}

TEST_F(LibraryTest, TerminateOnAFreshLibraryCreatesNothing) {
  EXPECT_EQ(MemoryTerminate(), 0);
  // Checked at three levels: the record pool, the zones, and the platform's own count of live
  // heaps.
  EXPECT_FALSE(store::poolFigures().heapExists);
  EXPECT_EQ(store::zoneCount(), 0u);
  EXPECT_EQ(platform::liveCounts().heaps.load(), 0);
}

TEST_F(LibraryTest, TerminatePurgesEveryZoneAndLeavesTheLibraryUsable) {
  Handle purgeable = HmNewHandle(100);
  Handle lockedPurgeable = HmNewHandle(100);
  Handle plain = HmNewHandle(100);
  Handle resource = HmNewHandle(100);
  Handle bigPurgeable = HmNewHandle(20000);
  // Read while the handle still has its block, for the check after terminating that this zone
  // still exists.
  store::Zone* zone = zoneOf(purgeable);
  HmHPurge(purgeable);
  HmHPurge(lockedPurgeable);
  // A lock outranks the purgeable mark: this block must survive the purge.
  HmHLock(lockedPurgeable);
  HmHPurge(resource);
  // Marked as a resource, this handle loses its record as well when purged, whereas an ordinary
  // purged handle stays valid with a null pointer and size 0.
  SetResHandle(resource, 1);
  HmHPurge(bigPurgeable);
  std::memcpy(*plain, "keep", 4);

  EXPECT_EQ(MemoryTerminate(), 0);
  EXPECT_EQ(*purgeable, nullptr);
  EXPECT_EQ(HmGetHandleSize(purgeable), 0u);
  EXPECT_EQ(*bigPurgeable, nullptr);
  EXPECT_TRUE(isFree(resource));
  ASSERT_NE(*lockedPurgeable, nullptr);
  EXPECT_EQ(std::memcmp(*plain, "keep", 4), 0);
  EXPECT_TRUE(store::zoneExists(zone));
  EXPECT_EQ(MemoryTerminate(), 0);  // any number of times

  // Still usable.
  ASSERT_EQ(HmSetHandleSize(purgeable, 30), 0);
  Handle more = HmNewHandle(50);
  EXPECT_NE(more, nullptr);
  // The resource handle is left out because the purge already freed its record; disposing of it
  // here would be a second time.
  for (Handle x : {purgeable, lockedPurgeable, plain, bigPurgeable, more}) HmDisposeHandle(x);
}

// Terminating purges zone lists that other threads' allocations use, so it
// must wait for the manager lock.
TEST_F(LibraryTest, TerminateWaitsForTheManagerLock) {
  Handle h = HmNewHandle(100);
  // Makes the block a witness: its pointer turns null once the purge has run.
  HmHPurge(h);
  std::atomic<bool> done{false};
  // Declared outside the lock's scope so that the join can come after the release; joining while
  // the lock is held would deadlock.
  std::thread other;
  {
    StoreLock lock;
    other = std::thread([&] {
      MemoryTerminate();
      done = true;
    });
    // Gives the thread time to reach the lock. If it starts late, both checks below still hold, so
    // slow scheduling can't fail the test.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load());
    EXPECT_NE(*h, nullptr);
  }
  other.join();
  EXPECT_EQ(*h, nullptr);
  // Purging took only the data, so the handle itself still has to be disposed of.
  HmDisposeHandle(h);
}

}  // namespace
}  // namespace hmem::testing
