#include "store/platform/portable/arena.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "handles/state.h"
#include "hmem.h"
#include "hmem_debug.h"
#include "store/platform/platform.h"
#include "store/store.h"

#if HMEM_ARENA_ASAN
// Snapshots and deliberate corruption touch poisoned headers on purpose.
#define RAW_ACCESS __attribute__((no_sanitize("address")))
#else
#define RAW_ACCESS
#endif

namespace hmem::arena {
namespace {

struct Destroy {
  void operator()(Arena* a) const noexcept { destroy(a); }
};
using ArenaPtr = std::unique_ptr<Arena, Destroy>;

ArenaPtr make(std::size_t maximum) {
  ArenaPtr a(create(maximum));
  EXPECT_NE(a, nullptr) << "create(" << maximum << ")";
  return a;
}

::testing::AssertionResult healthy(const Arena* a) {
  char problem[160] = "(no message)";
  if (check(a, problem, sizeof problem)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "check(): " << problem;
}

unsigned char patternByte(unsigned tag, std::size_t i) {
  return static_cast<unsigned char>(std::size_t{tag} * 37u + i * std::size_t{7} + (i >> 8));
}

void fill(void* p, std::size_t n, unsigned tag) {
  auto* c = static_cast<unsigned char*>(p);
  for (std::size_t i = 0; i < n; ++i) c[i] = patternByte(tag, i);
}

::testing::AssertionResult holds(const void* p, std::size_t n, unsigned tag) {
  const auto* c = static_cast<const unsigned char*>(p);
  for (std::size_t i = 0; i < n; ++i) {
    if (c[i] != patternByte(tag, i)) {
      return ::testing::AssertionFailure() << "byte " << i << " of " << n << " changed";
    }
  }
  return ::testing::AssertionSuccess();
}

bool allZero(const void* p, std::size_t n) {
  const auto* c = static_cast<const unsigned char*>(p);
  return std::all_of(c, c + n, [](unsigned char b) { return b == 0; });
}

RAW_ACCESS std::vector<unsigned char> rawCopy(const void* p, std::size_t n) {
  const auto* s = static_cast<const volatile unsigned char*>(p);
  std::vector<unsigned char> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = s[i];
  return out;
}

RAW_ACCESS std::uint32_t rawLoad(const void* p) {
  return *static_cast<const volatile std::uint32_t*>(p);
}

RAW_ACCESS void rawStore(void* p, std::uint32_t v) {
  *static_cast<volatile std::uint32_t*>(p) = v;
}

char* bytesOf(void* p) {
  return static_cast<char*>(p);
}

const std::size_t kSizes[] = {0,    1,    7,    8,    9,    15,    16,    17,   24,
                              255,  256,  257,  511,  1000, 1023,  1024,  1025, 4095,
                              4096, 5000, 8191, 8192, 8193, 65536, 100000};

// ---- heaps as views of a shared arena ----------------------------------------

// A block may take the sliver of free space beside it that is too small to
// stand alone, 8 bytes past its footprint; that can carry a heap (a view of
// the shared arena) past its maximum. It then has no room left, rather than
// room wrapped round to nearly 4 GiB. (On 64-bit builds sizes step by 16
// and no sliver is left between blocks: the heap then fills its room
// exactly, and must still have none left.)
TEST(HeapViews, AHeapCarriedPastItsMaximumHasNoRoomLeft) {
  using namespace hmem::platform;          // NOLINT(google-build-using-namespace)
  using namespace hmem::platform::native;  // NOLINT(google-build-using-namespace)
  HeapId other = heapCreate(kHeapNoSerialize, 0, 65536);
  HeapId heap = heapCreate(kHeapNoSerialize, 0, 4096);
  ASSERT_NE(other, nullptr);
  ASSERT_NE(heap, nullptr);
  // Room for 200 bytes of footprint left in the heap (192 on 64-bit builds).
  ASSERT_NE(heapAlloc(heap, kHeapNoSerialize, 3888), nullptr);
  const std::size_t room = 4096 - footprint(3888);
  const std::size_t fit = (room & ~(kGrain - 1)) - 8;
  ASSERT_EQ(footprint(fit), room);
  ASSERT_EQ(heapLargestFit(heap), fit);
  // Free blocks of 208 bytes in the other heap, each between live blocks;
  // more than the quick lists keep, so some are on the free lists, where
  // placing 192 bytes (a footprint of 200) in one leaves 8 bytes over.
  std::vector<void*> holes;
  for (int i = 0; i < 40; ++i) {
    holes.push_back(heapAlloc(other, kHeapNoSerialize, 200));
    ASSERT_NE(holes.back(), nullptr);
    ASSERT_NE(heapAlloc(other, kHeapNoSerialize, 8), nullptr);
  }
  for (void* hole : holes) ASSERT_TRUE(heapFree(other, kHeapNoSerialize, hole));

  void* last = heapAlloc(heap, kHeapNoSerialize, fit);
  ASSERT_NE(std::find(holes.begin(), holes.end(), last), holes.end())
      << "the block did not land in a hole, so nothing was absorbed";
  EXPECT_EQ(heapLargestFit(heap), 0u);
  EXPECT_EQ(heapAlloc(heap, kHeapNoSerialize, 1 << 20), nullptr);
  EXPECT_EQ(heapAlloc(heap, kHeapNoSerialize, 1), nullptr);
  EXPECT_TRUE(heapCheck(heap, nullptr, 0));
  ASSERT_TRUE(heapFree(heap, kHeapNoSerialize, last));
  EXPECT_EQ(heapLargestFit(heap), fit);
  heapDestroy(heap);
  heapDestroy(other);
}

// heapLargestFit promises exactly what a heap can place: every n up to it,
// none above. Views share a space, so the space must hold every view's
// maximum, and a heap's room counts only while its space is not too cut up
// to hold it: views of a shared space whose maxima add up to more than a
// space, and a heap of its own (above the shared limit) cut up by its blocks.
TEST(HeapViews, TheLargestFitCanBePlacedAndNothingAboveIt) {
  using namespace hmem::platform;          // NOLINT(google-build-using-namespace)
  using namespace hmem::platform::native;  // NOLINT(google-build-using-namespace)
  struct Case {
    const char* what;
    std::size_t maximum;
    std::size_t heaps;
    std::size_t hole;  // with holes: blocks of this size freed between live ones
  };
  const Case cases[] = {
      {"shared views of 1 MiB, their maxima 1.5 spaces", std::size_t{1} << 20,
       kMaxArenaBytes * 3 / 2 / (std::size_t{1} << 20), 0},
      {"a heap of its own, cut up", std::size_t{4} << 20, 1, 60000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<HeapId> heaps;
    for (std::size_t i = 0; i < c.heaps; ++i) {
      heaps.push_back(heapCreate(kHeapNoSerialize, 0, c.maximum));
      ASSERT_NE(heaps.back(), nullptr);
    }
    std::size_t refused = 0;
    for (HeapId heap : heaps) {
      if (c.hole != 0) {
        std::vector<void*> holes;
        for (void* p; (p = heapAlloc(heap, kHeapNoSerialize, c.hole)) != nullptr;) {
          holes.push_back(p);
          if (heapAlloc(heap, kHeapNoSerialize, 16) == nullptr) break;
        }
        for (void* p : holes) ASSERT_TRUE(heapFree(heap, kHeapNoSerialize, p));
      }
      // The blocks' bytes are never touched: the test costs address space,
      // not memory.
      const std::size_t fit = heapLargestFit(heap);
      ASSERT_GT(fit, 0u);
      EXPECT_EQ(heapAlloc(heap, kHeapNoSerialize, fit + 1), nullptr);
      if (heapAlloc(heap, kHeapNoSerialize, fit) == nullptr) ++refused;
      EXPECT_TRUE(heapCheck(heap, nullptr, 0));
    }
    EXPECT_EQ(refused, 0u) << "of " << heaps.size() << " heaps, each asked for its largest fit";
    for (HeapId heap : heaps) heapDestroy(heap);
  }
}

// A heap of its own, full but for a free block before a block that grows:
// the block slides down over it, and stays the heap's (its size, its
// release and the check all say so).
TEST(HeapViews, ASlidBlockStaysInItsHeap) {
  using namespace hmem::platform;          // NOLINT(google-build-using-namespace)
  using namespace hmem::platform::native;  // NOLINT(google-build-using-namespace)
  HeapId heap = heapCreate(kHeapNoSerialize, 0, std::size_t{2} << 20);
  ASSERT_NE(heap, nullptr);
  void* before = heapAlloc(heap, kHeapNoSerialize, 200);
  auto* p = static_cast<char*>(heapAlloc(heap, kHeapNoSerialize, 1000));
  void* after = heapAlloc(heap, kHeapNoSerialize, 200);
  ASSERT_TRUE(before && p && after);
  ASSERT_NE(heapAlloc(heap, kHeapNoSerialize, heapLargestFit(heap)), nullptr);
  std::memset(p, 0x41, 1000);  // where the old header lands, these read as owner 0x4141
  ASSERT_TRUE(heapFree(heap, kHeapNoSerialize, before));

  char* q = static_cast<char*>(heapReAlloc(heap, kHeapNoSerialize, p, 1100));
  ASSERT_EQ(q, before) << "the block did not slide";
  EXPECT_EQ(heapSize(heap, kHeapNoSerialize, q), 1100u);
  EXPECT_TRUE(std::all_of(q, q + 1000, [](char b) { return b == 0x41; }));
  char problem[160] = "";
  EXPECT_TRUE(heapCheck(heap, problem, sizeof problem)) << problem;
  EXPECT_TRUE(heapFree(heap, kHeapNoSerialize, q));
  EXPECT_EQ(heapBlockCount(heap), 2u);
  heapDestroy(heap);
}

// Through the exports: handles fill one shared space; growth that finds no
// free block anywhere slides a handle over the free predecessor left by a
// disposed neighbour, smaller than the handle. The slid handles keep their
// bytes, the heap check finds nothing wrong, and each one is disposed of.
TEST(HeapViews, AHandleThatSlidesStaysWholeAndDisposable) {
  {
    // The store as at load: the newest space empty, nothing in it.
    const Zel::CriticalSectionLock lock(hmem::handles::g_handles.lock, "test");
    hmem::store::releaseEverything();
  }
  struct Triple {
    Handle before, block, after;
  };
  constexpr std::uint32_t kBefore = 2000, kBlock = 4000, kGrown = 5500;
  std::vector<Triple> triples;
  // Zones fill the space from its start; the first handle not just past
  // the last one is in the next space, and goes with its triple.
  const char* last = nullptr;
  for (;;) {
    Triple t{HmNewHandle(kBefore), HmNewHandle(kBlock), HmNewHandle(kBefore)};
    ASSERT_TRUE(t.before && t.block && t.after);
    // Within the space each handle lies just past the one before (zones
    // are carved from its free end, a zone record between them).
    const auto far = [&](Handle h) {
      return last != nullptr && (*h < last || *h - last > (std::ptrdiff_t{64} << 10));
    };
    if (far(t.before) || far(t.block) || far(t.after)) {
      for (Handle h : {t.before, t.block, t.after}) HmDisposeHandle(h);
      break;
    }
    last = *t.after;
    fill(*t.block, kBlock, static_cast<unsigned>(triples.size()));
    triples.push_back(t);
  }
  for (Triple& t : triples) HmDisposeHandle(t.before);
  std::vector<Handle> plugs;
  std::size_t slid = 0;
  for (std::size_t i = 0; i < triples.size(); ++i) {
    const char* old = *triples[i].block;
    ASSERT_EQ(HmSetHandleSize(triples[i].block, kGrown), 0);
    const char* now = *triples[i].block;
    ASSERT_TRUE(holds(now, kBlock, static_cast<unsigned>(i))) << "handle " << i;
    if (now < old && now + kGrown > old) {
      ++slid;
    } else if (now != old) {
      // Moved: its old place and its predecessor's are plugged, so that
      // growth finds no room there either.
      plugs.push_back(
          HmNewHandle(static_cast<std::uint32_t>(footprint(kBlock) + footprint(kBefore) - 16)));
      ASSERT_NE(plugs.back(), nullptr);
    }
  }
  std::printf("%zu of %zu handles slid over their predecessors\n", slid, triples.size());
  EXPECT_GT(slid, 0u);
  std::string report;
  auto keep = [](const char* problem, void* text) {
    *static_cast<std::string*>(text) += std::string(problem) + "\n";
  };
  EXPECT_EQ(HmCheckHeap(keep, &report), 0) << report.substr(0, 2000);
  std::size_t refused = 0;
  for (Triple& t : triples) {
    HmDisposeHandle(t.block);
    if (HmMemError() != 0) ++refused;
    HmDisposeHandle(t.after);
  }
  for (Handle h : plugs) HmDisposeHandle(h);
  EXPECT_EQ(refused, 0u);
  EXPECT_EQ(HmCheckHeap(nullptr, nullptr), 0);
}

// A host that overruns a block and then asks for the heap check must hear
// of it, though nothing has changed since the last check as far as the
// library can tell.
TEST(HeapViews, TheHeapCheckLooksAgainAfterHostDamage) {
  Handle h = HmNewHandle(24);
  ASSERT_NE(h, nullptr);
  std::string report;
  auto keep = [](const char* problem, void* text) {
    *static_cast<std::string*>(text) += std::string(problem) + "\n";
  };
  ASSERT_EQ(HmCheckHeap(keep, &report), 0) << report;
  // An 8-byte overrun: the block occupies 32 bytes, so the next block's
  // header starts 24 bytes into the data.
  char* next = bytesOf(*h) + 24;
  const std::vector<unsigned char> saved = rawCopy(next, 8);
  rawStore(next, 0xABABABABu);
  rawStore(next + 4, 0xABABABABu);
  EXPECT_GT(HmCheckHeap(keep, &report), 0) << "the overrun went unreported";
  rawStore(next, rawLoad(saved.data()));
  rawStore(next + 4, rawLoad(saved.data() + 4));
  report.clear();
  EXPECT_EQ(HmCheckHeap(keep, &report), 0) << report;
  HmDisposeHandle(h);
}

// ---- allocate ---------------------------------------------------------------

TEST(ArenaAllocate, SizesAlignmentAndBookkeeping) {
  ArenaPtr a = make(1 << 20);
  std::vector<std::pair<char*, std::size_t>> blocks;
  for (std::size_t n : kSizes) {
    SCOPED_TRACE("n=" + std::to_string(n));
    const std::size_t before = bytesInUse(a.get());
    char* p = bytesOf(allocate(a.get(), n, false));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 8, 0u);
    EXPECT_EQ(requestedSize(a.get(), p), n);
    EXPECT_TRUE(owns(a.get(), p));
    EXPECT_EQ(bytesInUse(a.get()) - before, footprint(n));
    fill(p, n, static_cast<unsigned>(n));
    blocks.emplace_back(p, n);
    ASSERT_TRUE(healthy(a.get()));
  }
  EXPECT_EQ(liveBlocks(a.get()), std::size(kSizes));

  std::sort(blocks.begin(), blocks.end());
  for (std::size_t i = 0; i + 1 < blocks.size(); ++i) {
    EXPECT_LE(blocks[i].first + blocks[i].second, blocks[i + 1].first) << "blocks overlap";
  }
  for (auto [p, n] : blocks) EXPECT_TRUE(holds(p, n, static_cast<unsigned>(n)));

  // Released in an order that exercises merging on both sides.
  for (std::size_t i = 0; i < blocks.size(); i += 2) ASSERT_TRUE(release(a.get(), blocks[i].first));
  ASSERT_TRUE(healthy(a.get()));
  for (std::size_t i = 1; i < blocks.size(); i += 2) ASSERT_TRUE(release(a.get(), blocks[i].first));
  ASSERT_TRUE(healthy(a.get()));
  EXPECT_EQ(liveBlocks(a.get()), 0u);
  EXPECT_EQ(bytesInUse(a.get()), 0u);
  EXPECT_EQ(largestFreeBlock(a.get()), capacity(a.get())) << "free space did not coalesce";
}

TEST(ArenaAllocate, RefusesWhatCannotFitAndBadArguments) {
  ArenaPtr a = make(4096);
  EXPECT_EQ(capacity(a.get()), 4096u);
  EXPECT_EQ(allocate(a.get(), 4096, false), nullptr);
  EXPECT_EQ(allocate(a.get(), static_cast<std::size_t>(-1), false), nullptr);
  EXPECT_EQ(allocate(nullptr, 8, false), nullptr);
  void* whole = allocate(a.get(), 4096 - 8, true);
  ASSERT_NE(whole, nullptr) << "one block must be able to span the whole area";
  EXPECT_TRUE(allZero(whole, 4096 - 8));
  EXPECT_EQ(allocate(a.get(), 0, false), nullptr);
  EXPECT_TRUE(healthy(a.get()));

  for (std::size_t maximum : {std::size_t{0}, std::size_t{15}, kMaxArenaBytes + 1}) {
    EXPECT_EQ(create(maximum), nullptr) << "maximum " << maximum;
  }
  ArenaPtr odd = make(1003);
  EXPECT_EQ(capacity(odd.get()), 1000u) << "capacity must not exceed the maximum";
}

TEST(ArenaAllocate, ZeroFillCoversDirtyMemory) {
  constexpr std::size_t kMax = (1 << 20) + 4096 * 7;  // a size no other test uses
  char* base = nullptr;
  {
    ArenaPtr a = make(kMax);
    base = bytesOf(allocate(a.get(), kMax - 8, false));
    ASSERT_NE(base, nullptr);
    std::memset(base, 0xA5, kMax - 8);
  }
  ArenaPtr a = make(kMax);
  char* prev = nullptr;
  for (std::size_t n : kSizes) {
    SCOPED_TRACE("n=" + std::to_string(n));
    char* p = bytesOf(allocate(a.get(), n, true));
    ASSERT_NE(p, nullptr);
    if (prev == nullptr) {
      EXPECT_EQ(p, base) << "the dirty reservation was not reused";
    }
    prev = p;
    EXPECT_TRUE(allZero(p, n));

    // A block handed out again from the arena's own free space is dirty too.
    std::memset(p, 0xFF, n);
    ASSERT_TRUE(release(a.get(), p));
    char* again = bytesOf(allocate(a.get(), n, true));
    EXPECT_EQ(again, p);
    EXPECT_TRUE(allZero(again, n));
    std::memset(again, 0x5A, n);  // left dirty for the next, larger request
  }
}

// ---- capacity ---------------------------------------------------------------

// The caller budgets n + 16 bytes per block against its nominal size and
// keeps 56 bytes of its own first; the arena must never be what refuses.
TEST(ArenaCapacity, SequentialFillReachesTheCallersBudget) {
  constexpr std::size_t kMax = 261376;
  const std::size_t sizes[] = {0,   1,   7,    8,    9,    15,   16,   17,   24,   100,  255,
                               256, 257, 1000, 1023, 1024, 1025, 4000, 4096, 5000, 8191, 8192};
  for (std::size_t n : sizes) {
    SCOPED_TRACE("n=" + std::to_string(n));
    ArenaPtr a = make(kMax);
    std::size_t count = 0;
    while (allocate(a.get(), n, false) != nullptr) ++count;
    if (footprint(n) <= n + 16) {
      EXPECT_GE(count, (261080u - 56u) / (n + 16));
    } else {
      // Only on 64-bit builds, whose blocks are 16-aligned: sizes 9 to 15
      // past a multiple of 16 take up to 23 bytes beside their data, more
      // than the budget's 16. The arena then fills to its last footprint.
      EXPECT_EQ(count, kMax / footprint(n));
    }
    EXPECT_LT(largestFreeBlock(a.get()), footprint(n)) << "refused with room left";
    EXPECT_TRUE(healthy(a.get()));
  }
}

// The good-fit search rounds a request up to the next class and so skips
// free blocks in the request's own class; a block that fits exactly must
// still be found, at the tail of the area or in a hole.
TEST(ArenaCapacity, OnlyFreeBlockThatFitsIsFound) {
  constexpr std::size_t kMax = 1 << 20;
  for (std::size_t free : {264u, 520u, 1000u, 1048u, 4104u, 8200u, 65544u, 100008u}) {
    // Free blocks are multiples of the grain (on 64-bit builds, 16).
    const std::size_t room = (free + kGrain - 1) & ~(kGrain - 1);
    SCOPED_TRACE("free block of " + std::to_string(room));
    for (bool hole : {false, true}) {
      SCOPED_TRACE(hole ? "hole" : "tail");
      ArenaPtr a = make(kMax);
      void* spacer = nullptr;
      if (hole) {
        ASSERT_NE(allocate(a.get(), 40, false), nullptr);
        spacer = allocate(a.get(), room - 8, false);
        ASSERT_NE(spacer, nullptr);
      }
      const std::size_t rest = kMax - bytesInUse(a.get()) - (hole ? 0 : room);
      ASSERT_NE(allocate(a.get(), rest - 8, false), nullptr);
      if (hole) {
        ASSERT_TRUE(release(a.get(), spacer));
      }
      ASSERT_EQ(kMax - bytesInUse(a.get()), room);

      EXPECT_EQ(allocate(a.get(), room - 7, false), nullptr);
      EXPECT_EQ(liveBlocks(a.get()), hole ? 2u : 1u);
      void* p = allocate(a.get(), room - 8, false);
      ASSERT_NE(p, nullptr);
      if (hole) {
        EXPECT_EQ(p, spacer);
      }
      EXPECT_EQ(bytesInUse(a.get()), kMax);
      EXPECT_TRUE(healthy(a.get()));
    }
  }
}

// ---- reallocate ---------------------------------------------------------------

TEST(ArenaReallocate, GrowsInPlaceIntoFreeSuccessor) {
  // a (112 bytes) followed by a free 208-byte block: 320 bytes to grow into.
  // Targets that leave a splittable remainder, an 8-byte one, and none.
  for (std::size_t target : {101u, 200u, 304u, 312u}) {
    SCOPED_TRACE("target=" + std::to_string(target));
    ArenaPtr a = make(1 << 16);
    char* p = bytesOf(allocate(a.get(), 100, false));
    void* next = allocate(a.get(), 200, false);
    void* guard = allocate(a.get(), 16, false);
    ASSERT_TRUE(p && next && guard);
    fill(p, 100, 1);
    ASSERT_TRUE(release(a.get(), next));
    EXPECT_EQ(reallocate(a.get(), p, target), p);
    EXPECT_EQ(requestedSize(a.get(), p), target);
    EXPECT_TRUE(holds(p, 100, 1));
    std::memset(p, 0, target);
    EXPECT_TRUE(healthy(a.get()));
    EXPECT_GE(bytesInUse(a.get()), footprint(target) + footprint(16));
    EXPECT_LE(bytesInUse(a.get()), footprint(target) + footprint(16) + 8);
    ASSERT_TRUE(release(a.get(), p));
    ASSERT_TRUE(release(a.get(), guard));
    EXPECT_EQ(largestFreeBlock(a.get()), capacity(a.get()));
  }
}

TEST(ArenaReallocate, GrowsByMovingPastALiveSuccessor) {
  ArenaPtr a = make(1 << 16);
  char* p = bytesOf(allocate(a.get(), 100, false));
  char* next = bytesOf(allocate(a.get(), 100, false));
  ASSERT_TRUE(p && next);
  fill(p, 100, 2);
  fill(next, 100, 3);
  char* q = bytesOf(reallocate(a.get(), p, 5000));
  ASSERT_NE(q, nullptr);
  EXPECT_NE(q, p);
  EXPECT_TRUE(holds(q, 100, 2));
  EXPECT_TRUE(holds(next, 100, 3));
  EXPECT_EQ(requestedSize(a.get(), q), 5000u);
  EXPECT_FALSE(owns(a.get(), p));
  EXPECT_EQ(liveBlocks(a.get()), 2u);
  EXPECT_EQ(bytesInUse(a.get()), footprint(5000) + footprint(100));
  EXPECT_TRUE(healthy(a.get()));
}

TEST(ArenaReallocate, ShrinksInPlace) {
  struct Case {
    std::size_t from, to;
    bool freeSuccessor;
  };
  const Case cases[] = {
      {1000, 100, false}, {1000, 0, false},   {1000, 992, false},  {1000, 1000, false},
      {1000, 100, true},  {1000, 985, false}, {8192, 8185, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("from " + std::to_string(c.from) + " to " + std::to_string(c.to) +
                 (c.freeSuccessor ? " before free space" : " before a live block"));
    constexpr std::size_t kMax = 1 << 16;
    ArenaPtr a = make(kMax);
    char* p = bytesOf(allocate(a.get(), c.from, false));
    void* next = allocate(a.get(), 64, false);
    // The rest of the area, so the remainder is the only free space.
    void* guard = allocate(a.get(), kMax - bytesInUse(a.get()) - 8, false);
    ASSERT_TRUE(p && next && guard);
    if (c.freeSuccessor) {
      ASSERT_TRUE(release(a.get(), next));
    }
    fill(p, c.from, 4);
    const std::size_t before = bytesInUse(a.get());

    EXPECT_EQ(reallocate(a.get(), p, c.to), p);
    EXPECT_EQ(requestedSize(a.get(), p), c.to);
    EXPECT_TRUE(holds(p, c.to, 4));
    EXPECT_TRUE(healthy(a.get()));
    const std::size_t freed = before - bytesInUse(a.get());
    EXPECT_LE(freed, footprint(c.from) - footprint(c.to));
    EXPECT_GE(freed + 8, footprint(c.from) - footprint(c.to));
    if (freed > 0) {
      // The remainder is free space right after the block, merged with any
      // free successor.
      const std::size_t room = freed + (c.freeSuccessor ? footprint(64) : 0);
      EXPECT_EQ(allocate(a.get(), room - 8, false), p + footprint(c.to));
    }
  }
}

TEST(ArenaReallocate, GrowsIntoAFreePredecessorWhenNothingElseFits) {
  constexpr std::size_t kMax = 1 << 16;
  ArenaPtr a = make(kMax);
  char* before = bytesOf(allocate(a.get(), 3000, false));
  char* p = bytesOf(allocate(a.get(), 1000, false));
  ASSERT_TRUE(before && p);
  ASSERT_NE(allocate(a.get(), kMax - bytesInUse(a.get()) - 8, false), nullptr);
  fill(p, 1000, 5);
  ASSERT_TRUE(release(a.get(), before));

  char* q = bytesOf(reallocate(a.get(), p, 3900));
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q, before);
  EXPECT_TRUE(holds(q, 1000, 5));
  EXPECT_EQ(requestedSize(a.get(), q), 3900u);
  EXPECT_TRUE(healthy(a.get()));
}

// Growth that slides a block down over its free predecessor keeps the
// block's owner, whether the predecessor is larger than the block or
// smaller (the copy then runs over the block's old header), with a free
// successor taken in too or not. The data is made of words that read as
// another owner's tag wherever the old header lies in them: that stranger
// must not become the owner, nor be able to release the block.
TEST(ArenaReallocate, SlidBlockKeepsItsOwner) {
  constexpr std::uint32_t kOwner = 3;
  constexpr std::uint32_t kStranger = 7;
  struct Case {
    std::size_t before;  // the free predecessor's request
    std::size_t size;    // the block's
    std::size_t grown;   // what it grows to
    std::size_t after;   // a free successor's request, or 0 for none
  };
  const Case cases[] = {
      {3000, 1000, 3900, 0},   {200, 1000, 1100, 0},   {40, 4000, 4030, 0},
      {3000, 1000, 4200, 200}, {200, 1000, 1300, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("predecessor " + std::to_string(c.before) + ", block " + std::to_string(c.size) +
                 " grown to " + std::to_string(c.grown) + ", successor " + std::to_string(c.after));
    constexpr std::size_t kMax = 1 << 16;
    ArenaPtr a = make(kMax);
    char* before = bytesOf(allocate(a.get(), c.before, false, kStranger));
    auto* p = static_cast<std::uint32_t*>(allocate(a.get(), c.size, false, kOwner));
    char* after = c.after != 0 ? bytesOf(allocate(a.get(), c.after, false, kStranger)) : nullptr;
    ASSERT_TRUE(before && p && (c.after == 0 || after));
    // The rest of the area, so that nothing else can take the growth.
    ASSERT_NE(allocate(a.get(), kMax - bytesInUse(a.get()) - 8, false, kStranger), nullptr);
    const std::size_t words = c.size / 4;
    for (std::size_t i = 0; i < words; ++i)
      p[i] = (kStranger << 16) | static_cast<std::uint32_t>(i);
    ASSERT_TRUE(release(a.get(), before));
    if (after != nullptr) {
      ASSERT_TRUE(release(a.get(), after));
    }

    auto* q = static_cast<std::uint32_t*>(reallocate(a.get(), p, c.grown));
    ASSERT_EQ(bytesOf(q), before) << "the block did not slide";
    EXPECT_EQ(ownerOf(a.get(), q), kOwner);
    for (std::size_t i = 0; i < words; ++i) {
      ASSERT_EQ(q[i], (kStranger << 16) | i) << "word " << i;
    }
    EXPECT_EQ(requestedSize(a.get(), q), c.grown);
    EXPECT_TRUE(healthy(a.get()));
    EXPECT_EQ(releaseOwned(a.get(), kStranger), 1u) << "only the filler is the stranger's";
    EXPECT_TRUE(owns(a.get(), q));
    EXPECT_EQ(releaseOwned(a.get(), kOwner), 1u);
    EXPECT_TRUE(healthy(a.get()));
  }
}

TEST(ArenaReallocate, FailureLeavesTheBlockUntouched) {
  constexpr std::size_t kMax = 1 << 16;
  ArenaPtr a = make(kMax);
  char* p = bytesOf(allocate(a.get(), 100, false));
  char* spacer = bytesOf(allocate(a.get(), 16, false));
  char* tail = bytesOf(allocate(a.get(), 5000, false));
  ASSERT_TRUE(p && spacer && tail);
  ASSERT_NE(allocate(a.get(), kMax - bytesInUse(a.get()) - 8, false), nullptr);
  ASSERT_TRUE(release(a.get(), tail));  // 5008 free bytes, none next to p
  fill(p, 100, 6);
  const std::size_t used = bytesInUse(a.get());

  for (std::size_t n :
       {std::size_t{5001}, std::size_t{6000}, kMax, kMax * 2, static_cast<std::size_t>(-1)}) {
    SCOPED_TRACE("n=" + std::to_string(n));
    EXPECT_EQ(reallocate(a.get(), p, n), nullptr);
    EXPECT_FALSE(resizeInPlace(a.get(), p, n));
    EXPECT_TRUE(holds(p, 100, 6));
    EXPECT_EQ(requestedSize(a.get(), p), 100u);
    EXPECT_EQ(bytesInUse(a.get()), used);
    EXPECT_EQ(liveBlocks(a.get()), 3u);
    EXPECT_TRUE(healthy(a.get()));
  }
  char* q = bytesOf(reallocate(a.get(), p, 5000));
  ASSERT_NE(q, nullptr) << "the free block elsewhere fits 5000 bytes";
  EXPECT_TRUE(holds(q, 100, 6));
}

// ---- release ------------------------------------------------------------------

TEST(ArenaRelease, RejectsWhatIsNotALiveBlockAndWritesNothing) {
  constexpr std::size_t kMax = 1 << 16;
  ArenaPtr a = make(kMax);
  ArenaPtr other = make(kMax);
  char* first = bytesOf(allocate(a.get(), 64, true));  // zeros look most like a header
  char* freed = bytesOf(allocate(a.get(), 64, false));
  char* intoPrev = bytesOf(allocate(a.get(), 64, false));
  char* live = bytesOf(allocate(a.get(), 0, false));
  char* intoNext = bytesOf(allocate(a.get(), 64, false));
  char* freedNext = bytesOf(allocate(a.get(), 64, false));
  char* big = bytesOf(allocate(a.get(), 4000, true));
  char* foreign = bytesOf(allocate(other.get(), 64, false));
  ASSERT_TRUE(first && freed && intoPrev && live && intoNext && freedNext && big && foreign);
  // Released blocks whose headers end up inside a larger free block.
  ASSERT_TRUE(release(a.get(), freed));
  ASSERT_TRUE(release(a.get(), intoPrev));
  ASSERT_TRUE(release(a.get(), freedNext));
  ASSERT_TRUE(release(a.get(), intoNext));
  char* areaStart = first - 8;
  int onStack = 0;

  struct Case {
    const char* what;
    void* p;
  };
  const Case cases[] = {
      {"null", nullptr},
      {"the arena handle", a.get()},
      {"the first header", areaStart},
      {"before the area", areaStart - 64},
      {"misaligned", first + 1},
      {"inside a zeroed block", first + 8},
      {"inside a zeroed block, far in", big + 2048},
      {"a freed block", freed},
      {"a freed block merged into its predecessor", intoPrev},
      {"a freed block merged with its successor", intoNext},
      {"a freed block swallowed by its predecessor", freedNext},
      {"the free space after the last block", big + 4000 + 8},
      {"past the area", areaStart + kMax},
      {"another arena's block", foreign},
      {"the stack", &onStack},
  };
  const std::vector<unsigned char> image = rawCopy(areaStart, kMax + 8);
  const std::size_t used = bytesInUse(a.get());
  const std::size_t count = liveBlocks(a.get());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(release(a.get(), c.p));
    EXPECT_FALSE(owns(a.get(), c.p));
    EXPECT_EQ(requestedSize(a.get(), c.p), kInvalidSize);
    EXPECT_EQ(reallocate(a.get(), c.p, 16), nullptr);
    EXPECT_FALSE(resizeInPlace(a.get(), c.p, 0));
    EXPECT_EQ(bytesInUse(a.get()), used);
    EXPECT_EQ(liveBlocks(a.get()), count);
    EXPECT_TRUE(rawCopy(areaStart, kMax + 8) == image) << "the arena's bytes changed";
    EXPECT_TRUE(healthy(a.get()));
  }
  EXPECT_FALSE(release(nullptr, live));
  EXPECT_TRUE(release(a.get(), live)) << "the live block itself is still releasable";
}

// ---- check --------------------------------------------------------------------

// check() is what the library's invariant checker stands on, so it must
// notice damaged bookkeeping. The corruptions follow the header layout:
// [prevSize u32][word u32], word bit 31 = free, bits 0-28 = requested size.
TEST(ArenaCheck, NoticesDamagedHeaders) {
  struct Case {
    const char* what;
    int block;  // which block's header to damage
    int field;  // 0 = tag (owner, guard), 1 = word, 2 = free link; -1: the footer before it
    std::function<std::uint32_t(std::uint32_t)> damage;
  };
  const Case cases[] = {
      {"live block marked free", 0, 1, [](std::uint32_t w) { return w | 0x80000000u; }},
      {"live block size grown", 0, 1, [](std::uint32_t w) { return w + 64; }},
      {"live block's guard", 0, 0, [](std::uint32_t w) { return w ^ 0x0100u; }},
      {"free block size shrunk", 1, 1, [](std::uint32_t w) { return w - 1; }},
      {"free block marked as given back", 1, 1, [](std::uint32_t w) { return w | (1u << 29); }},
      {"free block's footer", 2, -1, [](std::uint32_t w) { return w + 8; }},
      {"guard behind a free block", 2, 0, [](std::uint32_t w) { return w + 8; }},
      {"prev-free flag behind a free block", 2, 1, [](std::uint32_t w) { return w & ~(1u << 30); }},
      {"free list link", 1, 2, [](std::uint32_t w) { return w + 8; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ArenaPtr a = make(1 << 16);
    char* blocks[3];
    for (char*& b : blocks) b = bytesOf(allocate(a.get(), 40, false));
    // Keep one more free block on the same list so a link has a target.
    void* twin = allocate(a.get(), 40, false);
    ASSERT_NE(allocate(a.get(), 16, false), nullptr);
    ASSERT_TRUE(release(a.get(), blocks[1]));
    ASSERT_TRUE(release(a.get(), twin));
    ASSERT_TRUE(healthy(a.get()));

    void* field = blocks[c.block] - 8 + std::ptrdiff_t{4} * c.field;
    const std::uint32_t saved = rawLoad(field);
    rawStore(field, c.damage(saved));
    char problem[160] = "";
    EXPECT_FALSE(check(a.get(), problem, sizeof problem));
    EXPECT_NE(problem[0], '\0');
    rawStore(field, saved);
    EXPECT_TRUE(healthy(a.get()));
  }
}

// ---- owners ---------------------------------------------------------------------

// Blocks keep the owner they were allocated for through every resize, the
// check counts each owner's blocks and bytes, and one owner's blocks can be
// released at once, leaving everyone else's as they were.
TEST(ArenaOwners, KeptThroughResizesCountedAndReleasedTogether) {
  ArenaPtr a = make(1 << 16);
  std::vector<std::pair<char*, std::uint32_t>> blocks;
  for (std::uint32_t i = 0; i < 30; ++i) {
    const std::uint32_t owner = i % 3;  // 0 (none), 1 and 2
    char* p = bytesOf(allocate(a.get(), 24 + 8 * i, false, owner));
    ASSERT_NE(p, nullptr);
    fill(p, 24 + 8 * i, i);
    blocks.emplace_back(p, owner);
  }
  // Growth that moves (the successor is live) and a shrink keep the owner.
  char* moved = bytesOf(reallocate(a.get(), blocks[4].first, 4000));
  ASSERT_NE(moved, nullptr);
  ASSERT_NE(moved, blocks[4].first);
  blocks[4].first = moved;
  ASSERT_NE(reallocate(a.get(), blocks[5].first, 8), nullptr);
  for (const auto& [p, owner] : blocks) EXPECT_EQ(ownerOf(a.get(), p), owner);
  EXPECT_EQ(ownerOf(a.get(), blocks[0].first + 8), kNoOwner);

  OwnerTally tallies[3] = {};
  ASSERT_TRUE(check(a.get(), nullptr, 0, tallies, 3));
  for (std::uint32_t owner = 0; owner < 3; ++owner) {
    std::size_t count = 0;
    std::size_t bytes = 0;
    for (const auto& [p, o] : blocks) {
      if (o != owner) continue;
      ++count;
      bytes += blockSize(a.get(), p);
    }
    EXPECT_EQ(tallies[owner].blocks, count) << owner;
    EXPECT_EQ(tallies[owner].bytes, bytes) << owner;
  }

  EXPECT_EQ(releaseOwned(a.get(), 1), 10u);
  EXPECT_TRUE(healthy(a.get()));
  for (std::uint32_t i = 0; i < blocks.size(); ++i) {
    const auto& [p, owner] = blocks[i];
    if (owner == 1) {
      EXPECT_FALSE(owns(a.get(), p));
    } else {
      EXPECT_EQ(ownerOf(a.get(), p), owner);
      if (i != 4 && i != 5) {
        EXPECT_TRUE(holds(p, 24 + 8 * i, i));
      }
    }
  }
  EXPECT_EQ(liveBlocks(a.get()), 20u);
}

// ---- quick lists -------------------------------------------------------------

// With quick lists, a released small block is handed straight back to the
// next request of its size, and the arena still refuses only what nothing
// could serve: the waiting blocks merge when a larger request needs them.
TEST(ArenaQuick, SameSizeComesBackAndWaitingBlocksMergeWhenNeeded) {
  ArenaPtr a(create(1 << 16, kQuick));
  ASSERT_NE(a, nullptr);
  std::vector<char*> blocks;
  for (char* p; (p = bytesOf(allocate(a.get(), 100, false))) != nullptr;) blocks.push_back(p);
  ASSERT_GT(blocks.size(), 500u);
  char* last = blocks.back();
  ASSERT_TRUE(release(a.get(), last));
  EXPECT_FALSE(release(a.get(), last)) << "a waiting block released twice";
  EXPECT_FALSE(owns(a.get(), last));
  EXPECT_EQ(bytesOf(allocate(a.get(), 100, true)), last);  // the same block, zeroed
  EXPECT_TRUE(allZero(last, 100));
  for (char* p : blocks) ASSERT_TRUE(release(a.get(), p));
  EXPECT_EQ(liveBlocks(a.get()), 0u);
  EXPECT_TRUE(healthy(a.get()));
  // Everything is free: a request for most of the arena finds room.
  EXPECT_NE(allocate(a.get(), capacity(a.get()) - 8, false), nullptr);
  EXPECT_TRUE(healthy(a.get()));
}

// An arena whose every free byte waits on a quick list lists no free block
// at all; a compacting allocation must merge them as a plain one does, and
// once they have merged the largest free block is the whole area.
TEST(ArenaQuick, CompactAllocationMergesWaitingBlocksFirst) {
  constexpr std::size_t kBlocks = 32;  // as many as one quick list keeps
  ArenaPtr a(create(kBlocks * footprint(100), kQuick));
  ASSERT_NE(a, nullptr);
  std::vector<void*> blocks;
  for (std::size_t i = 0; i < kBlocks; ++i) blocks.push_back(allocate(a.get(), 100, false));
  ASSERT_EQ(bytesInUse(a.get()), capacity(a.get()));
  for (void* p : blocks) ASSERT_TRUE(release(a.get(), p));
  ASSERT_EQ(quickBlocks(a.get()), kBlocks);
  ASSERT_EQ(largestFreeBlock(a.get()), 0u) << "the blocks waiting are listed nowhere";
  std::size_t occupied = 0;
  EXPECT_NE(allocateCompact(a.get(), 1000, false, 1, &occupied), nullptr);
  EXPECT_EQ(occupied, footprint(1000));
  EXPECT_EQ(quickBlocks(a.get()), 0u);
  EXPECT_TRUE(healthy(a.get()));
}

// ---- pages --------------------------------------------------------------------

// The pages [from, to) touches, and how many of them are resident (0 once
// unmapped).
struct PageSpan {
  std::uintptr_t begin, end;
  explicit PageSpan(const char* from, const char* to) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    begin = reinterpret_cast<std::uintptr_t>(from) & ~(page - 1);
    end = (reinterpret_cast<std::uintptr_t>(to) + page - 1) & ~(page - 1);
  }
  std::size_t pages() const {
    return (end - begin) / static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  }
};

std::size_t residentPages(const char* from, const char* to) {
  const PageSpan span(from, to);
  const std::uintptr_t begin = span.begin, end = span.end;
  std::vector<unsigned char> vec(span.pages());
  if (::mincore(reinterpret_cast<void*>(begin), end - begin, vec.data()) != 0) return 0;
  return static_cast<std::size_t>(
      std::count_if(vec.begin(), vec.end(), [](unsigned char v) { return (v & 1) != 0; }));
}

TEST(ArenaPages, WholeFreePagesGoBackOnceEnoughIsFree) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  constexpr std::size_t kBlock = 8192;
  constexpr std::size_t kCount = 2048;  // 16 MiB, every byte written
  ArenaPtr a = make(std::size_t{32} << 20);
  std::vector<char*> blocks;
  for (std::size_t i = 0; i < kCount; ++i) {
    char* p = bytesOf(allocate(a.get(), kBlock, false));
    ASSERT_NE(p, nullptr);
    fill(p, kBlock, static_cast<unsigned>(i));
    blocks.push_back(p);
  }
  const char* first = blocks.front();
  const char* last = blocks.back() + kBlock;
  const std::size_t full = residentPages(first, last);
  EXPECT_GE(full, kCount * kBlock / page);

  // One release is far from enough to give pages back: they stay for the
  // next block.
  ASSERT_TRUE(release(a.get(), blocks[5]));
  EXPECT_EQ(residentPages(blocks[5], blocks[5] + kBlock),
            PageSpan(blocks[5], blocks[5] + kBlock).pages());
  blocks[5] = bytesOf(allocate(a.get(), kBlock, false));
  fill(blocks[5], kBlock, 5);

  // Nine blocks in ten released: their whole pages go back, all but about
  // two per hole (the pages holding a free block's header and footer, which
  // are shared with the survivors) and what was freed in the last two steps
  // of 1 MiB, which a pass gives back only once it has stayed free.
  std::size_t survivors = 0;
  for (std::size_t i = 0; i < kCount; ++i) {
    if (i % 10 == 0) {
      ++survivors;
      continue;
    }
    ASSERT_TRUE(release(a.get(), blocks[i]));
    blocks[i] = nullptr;
  }
  ASSERT_TRUE(healthy(a.get()));
  const std::size_t pagesPerSurvivor = kBlock / page + 1;
  const std::size_t after = residentPages(first, last);
  std::printf("resident pages: %zu filled, %zu with one block in ten live\n", full, after);
  EXPECT_LE(after, survivors * (pagesPerSurvivor + 2) + (std::size_t{2} << 20) / page);
  for (std::size_t i = 0; i < kCount; i += 10) ASSERT_TRUE(holds(blocks[i], kBlock, unsigned(i)));

  // Memory given back serves new blocks as before, zero-filled on request.
  for (std::size_t i = 1; i < kCount; i += 10) {
    const bool zero = i % 20 == 1;
    blocks[i] = bytesOf(allocate(a.get(), kBlock * 2, zero));
    ASSERT_NE(blocks[i], nullptr);
    if (zero) {
      ASSERT_TRUE(allZero(blocks[i], kBlock * 2));
    }
    fill(blocks[i], kBlock * 2, static_cast<unsigned>(i));
  }
  ASSERT_TRUE(healthy(a.get()));
  for (std::size_t i = 0; i < kCount; i += 10) {
    ASSERT_TRUE(holds(blocks[i], kBlock, unsigned(i)));
    ASSERT_TRUE(holds(blocks[i + 1], kBlock * 2, unsigned(i + 1)));
  }

  // While pages are held, releases give nothing back; letting go gives
  // back every whole free page at once.
  holdPages(a.get(), true);
  for (std::size_t i = 1; i < kCount; i += 10) ASSERT_TRUE(release(a.get(), blocks[i]));
  const std::size_t held = residentPages(first, last);
  holdPages(a.get(), false);
  const std::size_t letGo = residentPages(first, last);
  EXPECT_GE(held, letGo + (kCount / 10) * (kBlock * 2 / page - 2));
  ASSERT_TRUE(healthy(a.get()));
  for (std::size_t i = 0; i < kCount; i += 10) ASSERT_TRUE(holds(blocks[i], kBlock, unsigned(i)));

  // With nothing live, trim() leaves at most 1 MiB; a destroyed arena keeps
  // at most its first 64 KiB resident (and the page of its end marker) while
  // its reservation waits for reuse.
  for (std::size_t i = 0; i < kCount; i += 10) ASSERT_TRUE(release(a.get(), blocks[i]));
  trim(a.get());
  ASSERT_TRUE(healthy(a.get()));
  EXPECT_LE(residentPages(first, last), (std::size_t{1} << 20) / page + 2);
  ASSERT_NE(allocate(a.get(), 1 << 20, false), nullptr);
  a.reset();
  EXPECT_LE(residentPages(first, last), (std::size_t{64} << 10) / page + 1);
}

TEST(ArenaPages, AHeapThatRefillsKeepsWhatItRefills) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  constexpr std::size_t kBlock = 8192;
  constexpr std::size_t kCount = 1024;  // 8 MiB
  ArenaPtr a = make(std::size_t{32} << 20);
  std::vector<char*> blocks(kCount);
  auto fillAll = [&] {
    for (std::size_t i = 0; i < kCount; ++i) {
      blocks[i] = bytesOf(allocate(a.get(), kBlock, false));
      ASSERT_NE(blocks[i], nullptr);
      fill(blocks[i], kBlock, static_cast<unsigned>(i));
    }
  };
  auto drain = [&] {
    for (char* p : blocks) ASSERT_TRUE(release(a.get(), p));
    trim(a.get());
    ASSERT_TRUE(healthy(a.get()));
  };
  fillAll();
  const char* first = blocks.front();
  const char* last = blocks.back() + kBlock;
  const std::size_t full = residentPages(first, last);
  // The first drain gives nearly everything back.
  drain();
  EXPECT_LE(residentPages(first, last), full / 8);
  // Filled again, the next drain keeps what the refill took.
  fillAll();
  drain();
  const std::size_t kept = residentPages(first, last);
  std::printf("resident pages: %zu filled, %zu kept at the second drain\n", full, kept);
  EXPECT_GE(kept, full - full / 8);
  EXPECT_GE(kept * page, kCount * kBlock - (std::size_t{1} << 20));
}

// A free block whose pages went back merges with a freed neighbour whose
// pages are resident; a block carved from the start of the merged block
// takes the pages that went back. What is left, the neighbour's pages, must
// not count as given back, or no later give-back looks at it again.
TEST(ArenaPages, WhatIsLeftOfAMergedBlockKeepsNoClaimOnResidentPages) {
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  ArenaPtr a = make(std::size_t{32} << 20);
  char* given = bytesOf(allocate(a.get(), kBlock, false));
  char* resident = bytesOf(allocate(a.get(), kBlock, false));
  ASSERT_NE(allocate(a.get(), 64, false), nullptr);  // keeps both off the free tail
  ASSERT_TRUE(given && resident);
  std::memset(given, 1, kBlock);
  std::memset(resident, 2, kBlock);
  ASSERT_TRUE(release(a.get(), given));
  holdPages(a.get(), true);
  holdPages(a.get(), false);  // gives back every whole free page
  ASSERT_LE(residentPages(given, given + kBlock), 2u);

  holdPages(a.get(), true);
  ASSERT_TRUE(release(a.get(), resident));  // merges with the given-back block
  char* carved = bytesOf(allocate(a.get(), kBlock, false));
  ASSERT_EQ(carved, given);
  std::memset(carved, 3, kBlock);
  holdPages(a.get(), false);
  EXPECT_LE(residentPages(resident, resident + kBlock), 2u)
      << "the free block left stayed resident";
  EXPECT_TRUE(healthy(a.get()));
}

// ---- reservations ----------------------------------------------------------------

TEST(ArenaReservation, DestroyedReservationIsReusedAsNew) {
  constexpr std::size_t kMax = (3 << 20) + 4096 * 3;  // a size no other test uses
  char* base = nullptr;
  {
    ArenaPtr a = make(kMax);
    base = bytesOf(allocate(a.get(), 100, false));
    ASSERT_NE(base, nullptr);
  }
  const std::size_t cached = cachedReservations();
  ASSERT_GE(cached, 1u);
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ArenaPtr a = make(kMax);
    EXPECT_EQ(cachedReservations(), cached - 1);
    EXPECT_FALSE(owns(a.get(), base)) << "a block survived destroy";
    EXPECT_EQ(liveBlocks(a.get()), 0u);
    EXPECT_EQ(largestFreeBlock(a.get()), capacity(a.get()));
    char* p = bytesOf(allocate(a.get(), 100 + static_cast<std::size_t>(round), false));
    EXPECT_EQ(p, base) << "the reservation was not reused";
    ASSERT_NE(allocate(a.get(), 1 << 20, false), nullptr);
    EXPECT_TRUE(healthy(a.get()));
  }
  EXPECT_EQ(cachedReservations(), cached);

  // A different size never gets this reservation.
  ArenaPtr a = make(kMax + 4096);
  EXPECT_NE(allocate(a.get(), 100, false), base);
}

TEST(ArenaReservation, CacheIsBounded) {
  std::vector<ArenaPtr> arenas;
  for (std::size_t i = 0; i < 24; ++i) arenas.push_back(make((5 << 20) + 4096 * i));
  arenas.clear();
  EXPECT_EQ(cachedReservations(), 16u);
}

// ---- randomized -------------------------------------------------------------------

std::uint64_t chooseSeed() {
  if (const char* env = std::getenv("HMEM_ARENA_SEED")) return std::strtoull(env, nullptr, 0);
  return (std::uint64_t{std::random_device{}()} << 32) | std::random_device{}();
}

// Sizes mostly log-uniform in 0..largest, with some large blocks to fill
// the arena and force failures, moves and predecessor merges.
std::size_t randomSize(std::mt19937_64& rng, std::size_t largest = 8192) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  if (unit(rng) < 0.05) {
    return std::uniform_int_distribution<std::size_t>(largest + 1, largest * 25)(rng);
  }
  return static_cast<std::size_t>(std::exp(unit(rng) * std::log(double(largest) + 1.0)) - 1.0);
}

// Random allocations, resizes and releases, checked against a model after
// every step: bytes, sizes and each block's owner (a random one per block),
// after every grow, shrink, move and slide. With `drainEvery`, that often
// nine blocks in ten are released at once, so that whole free pages go back
// and later blocks reuse them. Returns how many resizes slid a block down
// over a free predecessor smaller than its bytes (the copy runs over its
// old header) and over a larger one.
struct Slides {
  int overHeader = 0;
  int clear = 0;
};
struct Churn {
  std::size_t maximum;  // the arena's
  std::size_t largest;  // sizes are mostly log-uniform below this
  int steps;
  int drainEvery;      // 0: never
  double allocations;  // the share of steps that allocate,
  double andResizes;   // and with those that resize: the rest release
  bool nudge;          // half the resizes grow the block by up to half
};
void churnAgainstAModel(const Churn& churn, Slides& slides) {
  const std::size_t largest = churn.largest;
  const int drainEvery = churn.drainEvery;
  const std::uint64_t seed = chooseSeed();
  std::printf("arena churn seed %llu (HMEM_ARENA_SEED replays it)\n",
              static_cast<unsigned long long>(seed));
  SCOPED_TRACE("HMEM_ARENA_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);

  struct Block {
    std::size_t n;
    unsigned tag;
    std::uint32_t owner;
  };
  std::map<char*, Block> model;
  unsigned nextTag = 0;
  ArenaPtr a = make(churn.maximum);

  auto verifyPlacement = [&](char* p, std::size_t n) {
    auto it = model.find(p);
    if (it != model.begin()) {
      auto prev = std::prev(it);
      EXPECT_LE(prev->first + prev->second.n, p) << "overlaps the block before";
    }
    if (std::next(it) != model.end()) {
      EXPECT_LE(p + n, std::next(it)->first);
    }
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 8, 0u);
  };
  auto pick = [&]() {
    auto it = model.begin();
    std::advance(it, std::uniform_int_distribution<std::size_t>(0, model.size() - 1)(rng));
    return it;
  };

  for (int step = 0; step < churn.steps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const double r = unit(rng);
    if (drainEvery != 0 && step % drainEvery == drainEvery - 1) {
      for (auto it = model.begin(); it != model.end();) {
        if (unit(rng) < 0.9) {
          ASSERT_TRUE(release(a.get(), it->first));
          it = model.erase(it);
        } else {
          ++it;
        }
      }
    } else if (model.empty() || r < churn.allocations) {
      const std::size_t n = randomSize(rng, largest);
      const bool zero = unit(rng) < 0.3;
      const bool fits = footprint(n) <= largestFreeBlock(a.get());
      const auto owner = std::uniform_int_distribution<std::uint32_t>(0, kMaxOwner)(rng);
      char* p = bytesOf(allocate(a.get(), n, zero, owner));
      ASSERT_EQ(p != nullptr, fits) << "allocate(" << n << ") against the largest free block";
      if (p != nullptr) {
        if (zero) {
          EXPECT_TRUE(allZero(p, n));
        }
        EXPECT_EQ(ownerOf(a.get(), p), owner);
        model[p] = {n, ++nextTag, owner};
        fill(p, n, nextTag);
        verifyPlacement(p, n);
      }
    } else if (r < churn.andResizes) {
      auto it = pick();
      char* p = it->first;
      const Block old = it->second;
      const std::size_t n =
          churn.nudge && unit(rng) < 0.5
              ? old.n + std::uniform_int_distribution<std::size_t>(1, old.n / 2 + 8)(rng)
              : randomSize(rng, largest);
      const bool inPlaceOnly = unit(rng) < 0.2;
      char* q = inPlaceOnly ? (resizeInPlace(a.get(), p, n) ? p : nullptr)
                            : bytesOf(reallocate(a.get(), p, n));
      if (q == nullptr) {
        if (!inPlaceOnly) {
          EXPECT_LT(largestFreeBlock(a.get()), footprint(n));
        }
        EXPECT_EQ(requestedSize(a.get(), p), old.n);
        EXPECT_TRUE(holds(p, old.n, old.tag));
        EXPECT_EQ(ownerOf(a.get(), p), old.owner);
      } else {
        EXPECT_EQ(requestedSize(a.get(), q), n);
        EXPECT_TRUE(holds(q, std::min(old.n, n), old.tag));
        EXPECT_EQ(ownerOf(a.get(), q), old.owner) << (q == p ? "resized in place" : "moved");
        // A slide starts at the free predecessor's start and covers the
        // block's old header; p - q is the predecessor's size.
        if (q < p && q + footprint(n) > p - 8) {
          const auto predecessor = static_cast<std::size_t>(p - q);
          if (predecessor < old.n + 8) {
            ++slides.overHeader;
          } else {
            ++slides.clear;
          }
        }
        model.erase(it);
        model[q] = {n, ++nextTag, old.owner};
        fill(q, n, nextTag);
        verifyPlacement(q, n);
      }
    } else {
      auto it = pick();
      char* p = it->first;
      ASSERT_TRUE(release(a.get(), p));
      model.erase(it);
      if (unit(rng) < 0.05) {
        EXPECT_FALSE(release(a.get(), p)) << "double release accepted";
      }
    }

    ASSERT_TRUE(healthy(a.get()));
    ASSERT_EQ(liveBlocks(a.get()), model.size());
    std::size_t floor = 0;
    for (const auto& [p, b] : model) floor += footprint(b.n);
    ASSERT_GE(bytesInUse(a.get()), floor);
    ASSERT_LE(bytesInUse(a.get()), floor + 8 * model.size());
    if (step % 256 == 0) {
      for (const auto& [p, b] : model) {
        ASSERT_TRUE(holds(p, b.n, b.tag));
        ASSERT_EQ(requestedSize(a.get(), p), b.n);
        ASSERT_EQ(ownerOf(a.get(), p), b.owner);
      }
    }
    if (testing::Test::HasFatalFailure()) return;
  }
  for (const auto& [p, b] : model) ASSERT_TRUE(release(a.get(), p));
  EXPECT_EQ(largestFreeBlock(a.get()), capacity(a.get()));
  std::printf("slides over a smaller predecessor: %d, over a larger one: %d\n", slides.overHeader,
              slides.clear);
}

TEST(ArenaRandomized, ChurnAgreesWithAModel) {
  Slides slides;
  churnAgainstAModel({(1 << 20) + 200, 8192, 20000, 0, 0.45, 0.75, false}, slides);
}

TEST(ArenaRandomized, ChurnWithDrainsAgreesWithAModel) {
  Slides slides;
  churnAgainstAModel({std::size_t{6} << 20, 8192, 8000, 1000, 0.45, 0.75, false}, slides);
}

// A small arena kept nearly full: most growth finds no free block and no
// free successor big enough, and slides over its free predecessor, smaller
// and larger than the block alike.
TEST(ArenaRandomized, CrowdedChurnSlidesAndAgreesWithAModel) {
  Slides slides;
  churnAgainstAModel({std::size_t{1} << 15, 512, 40000, 0, 0.25, 0.85, true}, slides);
  EXPECT_GT(slides.overHeader, 0);
  EXPECT_GT(slides.clear, 0);
}

// Heaps made and destroyed at random, and blocks allocated, resized and
// freed in them, checked against a model: every block's size in its own
// heap (a heap answers only for blocks with its owner), its first and last
// bytes, each heap's largest fit (it can be placed, nothing above it), and
// the heap check. Heaps of up to 1 MiB share spaces, and their maxima add up
// to several spaces; larger ones get spaces of their own. Blocks' middles
// are never touched: the test costs address space, not memory.
TEST(HeapViewsRandomized, ChurnAgreesWithAModel) {
  using namespace hmem::platform;          // NOLINT(google-build-using-namespace)
  using namespace hmem::platform::native;  // NOLINT(google-build-using-namespace)
  const std::uint64_t seed = chooseSeed();
  std::printf("heap churn seed %llu (HMEM_ARENA_SEED replays it)\n",
              static_cast<unsigned long long>(seed));
  SCOPED_TRACE("HMEM_ARENA_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  auto upTo = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(1, n)(rng); };

  struct Block {
    std::size_t n;
    unsigned tag;
  };
  struct Heap {
    HeapId id;
    std::map<char*, Block> blocks;
  };
  std::vector<Heap> heaps;
  unsigned nextTag = 0;
  // A block's first 8 bytes hold its tag's pattern, its last 8 the tag's
  // low byte; a block of 16 bytes or fewer is all pattern.
  auto mark = [](char* p, std::size_t n, unsigned tag) {
    fill(p, std::min<std::size_t>(n, n <= 16 ? 16 : 8), tag);
    if (n > 16) std::memset(p + n - 8, static_cast<int>(tag & 0xFF), 8);
  };
  auto marked = [](const char* p, std::size_t n, unsigned tag) {
    if (n <= 16) return static_cast<bool>(holds(p, n, tag));
    return holds(p, 8, tag) && std::all_of(p + n - 8, p + n, [tag](char c) {
             return static_cast<unsigned char>(c) == (tag & 0xFF);
           });
  };
  auto place = [&](Heap& h, std::size_t n) {
    const std::size_t fit = heapLargestFit(h.id);
    char* p = static_cast<char*>(heapAlloc(h.id, kHeapNoSerialize, n));
    EXPECT_EQ(p != nullptr, n <= fit) << "heapAlloc(" << n << ") against its largest fit " << fit;
    if (p == nullptr) return;
    h.blocks[p] = {n, ++nextTag};
    mark(p, n, nextTag);
  };

  for (int step = 0; step < 8000; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const double r = unit(rng);
    if (heaps.empty() || (r < 0.12 && heaps.size() < 900)) {
      const std::size_t maximum =
          unit(rng) < 0.95 ? (std::size_t{64} << 10) + upTo(std::size_t{15} << 16) : upTo(4 << 20);
      HeapId id = heapCreate(kHeapNoSerialize, 0, maximum);
      ASSERT_NE(id, nullptr) << "heapCreate(" << maximum << ")";
      heaps.push_back({id, {}});
      // Filled most of the way at once, so that spaces fill up.
      while (unit(rng) < 0.8 && heapLargestFit(id) > 0)
        place(heaps.back(), upTo(heapLargestFit(id)));
      continue;
    }
    Heap& h = heaps[std::uniform_int_distribution<std::size_t>(0, heaps.size() - 1)(rng)];
    if (r < 0.15) {
      heapDestroy(h.id);
      h = std::move(heaps.back());
      heaps.pop_back();
    } else if (h.blocks.empty() || r < 0.5) {
      const std::size_t fit = heapLargestFit(h.id);
      const double kind = unit(rng);
      // Any size, one up to just past the fit, the fit itself, one byte more.
      const std::size_t n = kind < 0.4   ? randomSize(rng) + 1
                            : kind < 0.8 ? upTo(fit + 1)
                                         : std::max<std::size_t>(fit + (kind < 0.9), 1);
      place(h, n);
    } else {
      auto it = h.blocks.begin();
      std::advance(it, std::uniform_int_distribution<std::size_t>(0, h.blocks.size() - 1)(rng));
      char* p = it->first;
      const Block old = it->second;
      if (r < 0.8) {
        const std::size_t n = unit(rng) < 0.5 ? randomSize(rng) + 1 : upTo(old.n * 2);
        char* q = static_cast<char*>(heapReAlloc(h.id, kHeapNoSerialize, p, n));
        if (q == nullptr) {
          EXPECT_EQ(heapSize(h.id, kHeapNoSerialize, p), old.n);
          EXPECT_TRUE(marked(p, old.n, old.tag));
        } else {
          EXPECT_EQ(heapSize(h.id, kHeapNoSerialize, q), n);
          EXPECT_TRUE(holds(q, std::min<std::size_t>({old.n, n, 8}), old.tag));
          h.blocks.erase(it);
          h.blocks[q] = {n, ++nextTag};
          mark(q, n, nextTag);
        }
      } else {
        EXPECT_TRUE(marked(p, old.n, old.tag));
        EXPECT_TRUE(heapFree(h.id, kHeapNoSerialize, p));
        h.blocks.erase(it);
      }
    }
    if (step % 16 == 0) {
      char problem[160] = "";
      for (const Heap& each : heaps) {
        ASSERT_TRUE(heapCheck(each.id, problem, sizeof problem)) << problem;
        ASSERT_EQ(heapBlockCount(each.id), each.blocks.size());
      }
    }
    if (step % 512 == 0) {
      for (const Heap& each : heaps) {
        for (const auto& [p, b] : each.blocks) {
          ASSERT_EQ(heapSize(each.id, kHeapNoSerialize, p), b.n);
          ASSERT_TRUE(marked(p, b.n, b.tag));
        }
      }
    }
    if (testing::Test::HasFailure()) break;
  }
  std::printf("%zu heaps at the end\n", heaps.size());
  for (const Heap& h : heaps) heapDestroy(h.id);
}

// Each thread owns its arenas; creation and destruction race on the shared
// reservation cache.
TEST(ArenaThreads, ArenasChurnedConcurrently) {
  const std::uint64_t seed = chooseSeed();
  SCOPED_TRACE("HMEM_ARENA_SEED=" + std::to_string(seed));
  constexpr int kThreads = 8;
  std::atomic<int> problems{0};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&problems, seed, t] {
      std::mt19937_64 rng(seed + static_cast<std::uint64_t>(t));
      const std::size_t sizes[] = {1 << 18, (1 << 18) + 4096, 1 << 20};
      for (int round = 0; round < 60; ++round) {
        Arena* a = create(sizes[rng() % 3]);
        if (a == nullptr) {
          problems.fetch_add(1);
          return;
        }
        struct Live {
          char* p;
          std::size_t n;
          unsigned tag;
        };
        std::vector<Live> live;
        for (int op = 0; op < 300; ++op) {
          if (live.empty() || rng() % 3 != 0) {
            const std::size_t n = randomSize(rng);
            const auto tag = static_cast<unsigned>(rng());
            if (char* p = bytesOf(allocate(a, n, false))) {
              fill(p, n, tag);
              live.push_back({p, n, tag});
            }
          } else {
            const auto i = static_cast<std::size_t>(rng() % live.size());
            if (!holds(live[i].p, live[i].n, live[i].tag) || !release(a, live[i].p)) {
              problems.fetch_add(1);
            }
            live[i] = live.back();
            live.pop_back();
          }
        }
        if (!check(a, nullptr, 0) || liveBlocks(a) != live.size()) problems.fetch_add(1);
        for (const Live& l : live) {
          if (!holds(l.p, l.n, l.tag)) problems.fetch_add(1);
        }
        destroy(a);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(problems.load(), 0);
  EXPECT_LE(cachedReservations(), 16u);
}

// ---- sanitizer visibility ------------------------------------------------------------

#if HMEM_ARENA_ASAN
TEST(ArenaSanitizerDeathTest, StrayReadsAreReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    std::function<const volatile char*(Arena*)> stray;
  };
  const Case cases[] = {
      {"one byte past the requested size",
       [](Arena* a) { return bytesOf(allocate(a, 13, false)) + 13; }},
      {"one byte past a zero-byte block", [](Arena* a) { return bytesOf(allocate(a, 0, false)); }},
      {"a block's header", [](Arena* a) { return bytesOf(allocate(a, 64, false)) - 1; }},
      {"a freed block",
       [](Arena* a) {
         char* p = bytesOf(allocate(a, 64, false));
         release(a, p);
         return p;
       }},
      {"past the requested size after shrinking in place",
       [](Arena* a) {
         char* p = bytesOf(allocate(a, 1000, false));
         allocate(a, 16, false);
         return bytesOf(reallocate(a, p, 21)) + 21;
       }},
      {"the old place of a moved block",
       [](Arena* a) {
         char* p = bytesOf(allocate(a, 100, false));
         allocate(a, 16, false);
         reallocate(a, p, 4000);
         return p + 50;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ArenaPtr a = make(1 << 16);
    EXPECT_DEATH(
        {
          const volatile char* p = c.stray(a.get());
          std::printf("%d\n", *p);
        },
        "use-after-poison");
  }
}
#endif

}  // namespace
}  // namespace hmem::arena
