// The library's surface as a whole: the function table, the manager
// operations and MemoryTerminate.
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "support/store_fixture.h"

namespace hmem::testing {
namespace {

class LibraryTest : public StoreTest {};

TEST_F(LibraryTest, FunctionTableSlots) {
  MemFuncs* table = GetMemFuncs();
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(GetMemFuncs(), table);
  struct Slot {
    int index;
    MemFunc function;
  };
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
  ASSERT_EQ(std::size(slots), static_cast<std::size_t>(kMemFuncCount));
  for (int i = 0; i < kMemFuncCount; ++i) {
    EXPECT_EQ(slots[i].index, i);
    EXPECT_EQ((*table)[i], slots[i].function) << "slot " << i;
  }

  // Slot 11 called with 16 behaves exactly like HmNewHandle(16).
  auto newHandle = reinterpret_cast<HmNewHandleProc>((*table)[kMemFuncNewHandle]);
  Handle h = newHandle(16);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(HmGetHandleSize(h), 16u);
  EXPECT_TRUE(store::isHeapZone(zoneOf(h)));
  reinterpret_cast<HmDisposeHandleProc>((*table)[kMemFuncDisposeHandle])(h);
  EXPECT_TRUE(isFree(h));
}

TEST_F(LibraryTest, ManagerQueries) {
  EXPECT_EQ(InitMemoryMgr(), 0);
  EXPECT_EQ(GetMaxAllocInHeap(), 8192u);
  std::uint32_t x = 77;
  EXPECT_EQ(HmMaxMem(&x), 77u);
  EXPECT_EQ(x, 77u);
  EXPECT_EQ(HmMaxMem(nullptr), 0u);
  HmPurgeSpace();
}

TEST_F(LibraryTest, TerminateOnAFreshLibraryCreatesNothing) {
  EXPECT_EQ(MemoryTerminate(), 0);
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
  store::Zone* zone = zoneOf(purgeable);
  HmHPurge(purgeable);
  HmHPurge(lockedPurgeable);
  HmHLock(lockedPurgeable);
  HmHPurge(resource);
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
  for (Handle x : {purgeable, lockedPurgeable, plain, bigPurgeable, more}) HmDisposeHandle(x);
}

// Terminating purges zone lists that other threads' allocations use, so it
// must wait for the manager lock.
TEST_F(LibraryTest, TerminateWaitsForTheManagerLock) {
  Handle h = HmNewHandle(100);
  HmHPurge(h);
  std::atomic<bool> done{false};
  std::thread other;
  {
    StoreLock lock;
    other = std::thread([&] {
      MemoryTerminate();
      done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load());
    EXPECT_NE(*h, nullptr);
  }
  other.join();
  EXPECT_EQ(*h, nullptr);
  HmDisposeHandle(h);
}

}  // namespace
}  // namespace hmem::testing
