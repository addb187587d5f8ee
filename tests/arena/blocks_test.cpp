// The arena's blocks: allocation, capacity, resizing (in place, by moving,
// by sliding), release of what is not a live block, the check against
// damaged headers, owners, and what AddressSanitizer sees.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "arena/fixture.h"
#include "store/platform/portable/arena/internal.h"

namespace hmem::arena {
namespace {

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

// A block released into its free predecessor leaves its header behind in
// the free block's interior, and when the pages there go back to the system
// that header reads as zeros. A second release of the pointer must still be
// refused, wherever the header lies: at the positions whose guard is the
// smallest there is, too.
TEST(ArenaRelease, RefusesAReleasedBlockWhoseHeaderReadsAsZeros) {
  constexpr std::size_t kMax = std::size_t{16} << 20;
  int tried = 0;
  for (std::uint32_t x = kControlBytes + 4096; x + 4096 < kControlBytes + kMax && tried < 64;
       x += static_cast<std::uint32_t>(kGrain)) {
    if ((guardKey(x) & ~1u) != 0) continue;
    SCOPED_TRACE("header at " + std::to_string(x));
    ++tried;
    ArenaPtr a = make(kMax);
    const std::size_t span = x - kControlBytes;
    std::size_t n = span - kHeaderBytes;
    while (n > 0 && footprint(n) > span) --n;
    ASSERT_EQ(footprint(n), span);
    char* filler = bytesOf(allocate(a.get(), n, false));
    char* target = bytesOf(allocate(a.get(), 64, true));
    char* after = bytesOf(allocate(a.get(), 64, false));
    ASSERT_TRUE(filler && target && after);
    ASSERT_EQ(target - reinterpret_cast<char*>(a.get()), x + kHeaderBytes);
    ASSERT_TRUE(release(a.get(), filler));
    ASSERT_TRUE(release(a.get(), target));
    rawStore(target - kHeaderBytes, 0);
    rawStore(target - kHeaderBytes + 4, 0);
    EXPECT_FALSE(release(a.get(), target)) << "a header of zeros taken for a live block";
    EXPECT_TRUE(healthy(a.get()));
    EXPECT_EQ(liveBlocks(a.get()), 1u);
  }
  EXPECT_GT(tried, 0) << "no position with the smallest guard in the arena";
}

// A block whose data ends where its successor's header begins: overrunning
// its last byte breaks the successor's guard. Releasing the block forgets
// the damage, whether the block waits on a quick list or merges, so the
// successor's own release is not refused for its neighbour's fault.
TEST(ArenaRelease, ForgetsAnOverrunIntoTheSuccessorsGuard) {
  struct Case {
    const char* what;
    unsigned options;
    std::size_t n;
  };
  const std::size_t big = kQuickLargest + 64;  // past the quick lists: merges at once
  const Case cases[] = {
      {"waiting on a quick list", kQuick, 24},
      {"merging", kQuick, big},
      {"merging, no quick lists", 0, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ArenaPtr a(create(1 << 16, c.options));
    ASSERT_NE(a, nullptr);
    std::size_t n = c.n;
    while (footprint(n) != n + kHeaderBytes) ++n;  // the data reaches the successor
    char* block = bytesOf(allocate(a.get(), n, false));
    char* next = bytesOf(allocate(a.get(), 40, false));
    ASSERT_TRUE(block && next);
    ASSERT_EQ(block + n, next - kHeaderBytes);
    rawStore(block + n, rawLoad(block + n) ^ 0xFFu);
    EXPECT_FALSE(healthy(a.get())) << "the damage went unnoticed";
    ASSERT_TRUE(release(a.get(), block));
    EXPECT_TRUE(healthy(a.get()));
    EXPECT_TRUE(release(a.get(), next)) << "the successor's release was refused";
    EXPECT_TRUE(healthy(a.get()));
  }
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

#ifndef NDEBUG
// Debug builds hold a free block's given-back figure against the system's
// own view of its pages: a block that claims its resident pages went back
// is reported (the check asks mincore, then whose the pages are).
TEST(ArenaCheck, NoticesResidentPagesCountedAsGivenBack) {
  ArenaPtr a = make(1 << 20);
  char* big = bytesOf(allocate(a.get(), std::size_t{6} * 4096, false));
  ASSERT_NE(big, nullptr);
  fill(big, std::size_t{6} * 4096, 7);  // every page resident
  ASSERT_NE(allocate(a.get(), 16, false), nullptr);
  ASSERT_TRUE(release(a.get(), big));
  ASSERT_TRUE(healthy(a.get()));
  Arena* arena = a.get();
  const auto b = static_cast<std::uint32_t>(big - kHeaderBytes - reinterpret_cast<char*>(arena));
  const std::uint32_t w = wordOf(arena, b);
  const std::uint32_t interior = interiorBytes(arena, b, b + freeSize(w));
  ASSERT_GT(interior, 0u);
  rawStore(big - kHeaderBytes + 4, w | kReleased);
  rawStore(big - kHeaderBytes + kReleasedAt, interior);
  char problem[160] = "";
  EXPECT_FALSE(check(arena, problem, sizeof problem));
  EXPECT_NE(std::string(problem).find("resident pages"), std::string::npos) << problem;
  rawStore(big - kHeaderBytes + 4, w);
  EXPECT_TRUE(healthy(arena));
}
#endif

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
