// Private heaps as views of shared arenas: a view's room, its largest fit,
// its blocks' owner through a slide, and the heap check, through the
// platform calls and through the exports.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "handles/state.h"
#include "hmem.h"
#include "hmem_debug.h"
#include "store/platform/platform.h"
#include "store/store.h"

#include "arena/fixture.h"

namespace hmem::arena {
namespace {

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

}  // namespace
}  // namespace hmem::arena
