// What each target gives a host: how handle data and pointer-block data are
// aligned, how large a handle and a pointer block can be, and how many
// handles can be live at once -- each figure as the table of targets in
// hmem.h states it, for the target this test is built for.
//
// On 32-bit targets a block is at most 2^31 - 1 bytes (with a pointer
// block's prefix), and less when the address space holds no range that
// large: there the largest handle is the smaller of that limit and the
// largest global memory object the platform grants.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "support/store_fixture.h"

namespace hmem::testing {
namespace {

struct Target {
  const char* name;
  std::uintptr_t handleAlignment;  // every handle's data: heap zones and the global zone
  std::uintptr_t pointerModulus;   // a pointer block's data lies 4 bytes past a multiple of it
  std::uint32_t largestHandle;     // bytes
  std::uint32_t largestPointer;    // bytes
  bool addressSpaceBound;          // the platform may grant less than those
  std::uint32_t liveHandles;       // handles that can exist at once
};

constexpr Target kTargets[] = {
    {"Linux x86_64", 16, 16, 0xFFFFFFEFu, 0xFFFFFFFBu, false, 136059},
    {"Linux i686", 8, 16, 0x7FFFFFFFu, 0x7FFFFFFBu, true, 233415},
    {"32-bit Windows DLL", 8, 8, 0x7FFFFFFFu, 0x7FFFFFFBu, true, 233415},
    {"64-bit Windows DLL", 16, 16, 0xFFFFFFFFu, 0xFFFFFFFBu, false, 136059},
};

const Target& thisTarget() {
  constexpr bool k64 = sizeof(void*) == 8;
#ifdef HMEM_TEST_WINDOWS
  return kTargets[k64 ? 3 : 2];
#else
  return kTargets[k64 ? 0 : 1];
#endif
}

std::uintptr_t address(const void* p) {
  return reinterpret_cast<std::uintptr_t>(p);
}

// The largest n for which `fits(n)` holds, given that it holds for `low`
// and, past the largest, for no larger n.
template <typename Fits>
std::uint32_t largestThat(Fits fits, std::uint32_t low) {
  std::uint64_t yes = low;
  std::uint64_t no = std::uint64_t{UINT32_MAX} + 1;
  while (no - yes > 1) {
    const std::uint64_t mid = yes + (no - yes) / 2;
    (fits(static_cast<std::uint32_t>(mid)) ? yes : no) = mid;
  }
  return static_cast<std::uint32_t>(yes);
}

class LimitsTest : public StoreTest {};

// Handle data: heap-zone blocks of every size up to the in-heap limit,
// global blocks of sizes up to where the platform maps them one by one, and
// the blocks resizes move them to.
TEST_F(LimitsTest, HandleDataIsAlignedAsTheTableSays) {
  const Target& t = thisTarget();
  SCOPED_TRACE(t.name);
  std::vector<std::uint32_t> sizes;
  for (std::uint32_t n = 1; n <= GetMaxAllocInHeap(); ++n) sizes.push_back(n);
  for (std::uint32_t n = GetMaxAllocInHeap() + 1; n < (3u << 20); n += 40009) sizes.push_back(n);
  std::vector<Handle> live;
  std::size_t misaligned = 0;
  for (std::uint32_t n : sizes) {
    Handle h = HmNewHandle(n);
    ASSERT_NE(h, nullptr) << n;
    misaligned += address(*h) % t.handleAlignment != 0 ? 1 : 0;
    ASSERT_EQ(HmSetHandleSize(h, n + 7), 0) << n;  // in place, or moved
    misaligned += address(*h) % t.handleAlignment != 0 ? 1 : 0;
    live.push_back(h);
    // Every fourth stays, so later blocks land between older ones.
    if (live.size() % 4 != 0) {
      HmDisposeHandle(live.back());
      live.pop_back();
    }
  }
  EXPECT_EQ(misaligned, 0u) << "blocks not aligned to " << t.handleAlignment;
  for (Handle h : live) HmDisposeHandle(h);
}

TEST_F(LimitsTest, PointerBlockDataLiesFourPastTheTablesBoundary) {
  const Target& t = thisTarget();
  SCOPED_TRACE(t.name);
  std::vector<Ptr> live;
  std::size_t off = 0;
  const auto check = [&](Ptr p) { off += address(p) % t.pointerModulus != 4 ? 1 : 0; };
  for (std::uint32_t n = 0; n <= 70000; n += n < 8192 ? 1 : 997) {
    Ptr p = HmNewPtr(n);
    ASSERT_NE(p, nullptr) << n;
    check(p);
    HmSetPtrSize(&p, n + 5);
    check(p);
    live.push_back(p);
    if (live.size() % 4 != 0) {
      HmDisposePtr(live.back());
      live.pop_back();
    }
  }
  EXPECT_EQ(off, 0u) << "blocks not 4 bytes past a multiple of " << t.pointerModulus;
  for (Ptr p : live) HmDisposePtr(p);
}

// The largest handle: the figure of the table (a Linux global object keeps
// a 16-byte header counted in 32 bits), and on 32-bit targets no more than
// the largest global object the platform grants. A larger request fails at
// once: the platform is not asked. The blocks are not cleared, so only the
// bytes written here are ever touched.
TEST_F(LimitsTest, TheLargestHandleIsTheTablesOrThePlatformsLargestObject) {
  const Target& t = thisTarget();
  SCOPED_TRACE(t.name);
  Handle empty = HmNewHandle(0);  // the record pool exists before the search
  ASSERT_NE(empty, nullptr);
  const auto handleFits = [](std::uint32_t n) {
    Handle h = HmNewHandle(n);
    if (h == nullptr) return false;
    HmDisposeHandle(h);
    return true;
  };
  const auto objectFits = [](std::uint32_t n) {
    platform::GlobalObject o = platform::globalAlloc(platform::kGmemMoveable, n);
    if (o == nullptr) return false;
    platform::globalFree(o);
    return true;
  };
  const std::uint32_t largest = largestThat(handleFits, GetMaxAllocInHeap() + 1);
  if (t.addressSpaceBound) {
    EXPECT_EQ(largest, std::min(t.largestHandle, largestThat(objectFits, GetMaxAllocInHeap() + 1)));
  } else {
    EXPECT_EQ(largest, t.largestHandle);
  }
  std::printf("the largest handle: %u bytes\n", largest);

  Handle h = HmNewHandle(largest);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(HmGetHandleSize(h), largest);
  (*h)[0] = 1;
  (*h)[largest - 1] = 2;
  HmDisposeHandle(h);
  if (t.largestHandle != UINT32_MAX) {
    faults::startCounting();
    EXPECT_EQ(HmNewHandle(t.largestHandle + 1), nullptr);
    EXPECT_EQ(lastError(), kMemErrNoRoom);
    EXPECT_EQ(faults::totalCalls(), 0u) << "the platform was asked";
    faults::reset();
  }
  HmDisposeHandle(empty);
}

// The largest pointer block: with its 4-byte prefix it fits 32 bits, and on
// 32-bit targets 2^31 - 1 bytes. A larger one is refused before the
// allocator is asked. (On 32-bit targets the allocator may have less, and
// builds for memory tools take pointer blocks from the tool's allocator,
// which may stop a program asking for more than it has: no search there.)
TEST_F(LimitsTest, TheLargestPointerBlockLeavesRoomForItsPrefix) {
  const Target& t = thisTarget();
  SCOPED_TRACE(t.name);
  faults::startCounting();
  EXPECT_EQ(HmNewPtr(t.largestPointer + 1), nullptr);
  EXPECT_EQ(HmNewPtrClear(t.largestPointer + 1), nullptr);
  Ptr kept = HmNewPtr(8);
  HmSetPtrSize(&kept, t.largestPointer + 1);
  EXPECT_EQ(HmGetPtrSize(kept), 8u);
  EXPECT_EQ(faults::callsAt(faults::Site::kSmallBlock), 1u)
      << "only the 8-byte block was asked for";
  faults::reset();
  HmDisposePtr(kept);
  if (t.addressSpaceBound) return;
  Ptr p = HmNewPtr(t.largestPointer);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(HmGetPtrSize(p), t.largestPointer);
  p[0] = 1;
  p[t.largestPointer - 1] = 2;
  HmDisposePtr(p);
}

// The record pool's heap holds the records of every handle: once it is
// full, a new handle fails with -108 however much room the zones have, and
// a disposed handle makes room for exactly one.
TEST_F(LimitsTest, LiveHandlesStopAtTheTablesCap) {
  const Target& t = thisTarget();
  SCOPED_TRACE(t.name);
  std::vector<Handle> live;
  live.reserve(t.liveHandles);
  for (;;) {
    Handle h = HmNewHandle(0);
    if (h == nullptr) break;
    live.push_back(h);
    ASSERT_LE(live.size(), t.liveHandles);
  }
  EXPECT_EQ(live.size(), t.liveHandles);
  EXPECT_EQ(lastError(), kMemErrNoRoom);
  EXPECT_EQ(HmNewHandle(16), nullptr);
  EXPECT_EQ(lastError(), kMemErrNoRoom);
  EXPECT_EQ(store::zoneCount(), 0u) << "the block placed for the refused handle stays";
  HmDisposeHandle(live.back());
  live.back() = HmNewHandle(16);
  ASSERT_NE(live.back(), nullptr);
  EXPECT_EQ(HmNewHandle(0), nullptr);
  for (Handle h : live) HmDisposeHandle(h);
}

}  // namespace
}  // namespace hmem::testing
