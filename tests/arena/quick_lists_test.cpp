// The quick lists: a released small block comes back to the next request
// of its size, and waiting blocks merge when something needs them.
#include <vector>

#include "arena/fixture.h"

namespace hmem::arena {
namespace {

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

// How many released blocks of a size wait, by size: lists of small blocks
// keep 32, those of blocks above 1,032 bytes (on 64-bit builds, up to
// 2,048) keep 8, larger blocks merge at once; a block that waits comes
// back to the next request of its size. A block that took the 8-byte
// sliver at the area's end is off the grain and merges at once too.
TEST(ArenaQuick, HowManyWaitBySize) {
  constexpr bool k64 = sizeof(void*) == 8;
  struct Case {
    std::size_t n;
    std::size_t waiting;
  };
  for (const Case c : {Case{100, 32}, Case{1000, 32}, Case{1500, k64 ? 8u : 0u},
                       Case{2000, k64 ? 8u : 0u}, Case{2041, 0}, Case{4000, 0}}) {
    SCOPED_TRACE(c.n);
    ArenaPtr a(create(1 << 20, kQuick));
    ASSERT_NE(a, nullptr);
    // Every other block stays, so that none merges with a neighbour.
    std::vector<void*> kept, gone;
    for (int i = 0; i < 40; ++i) {
      gone.push_back(allocate(a.get(), c.n, false));
      kept.push_back(allocate(a.get(), c.n, false));
    }
    for (void* p : gone) ASSERT_TRUE(release(a.get(), p));
    EXPECT_EQ(quickBlocks(a.get()), c.waiting);
    EXPECT_TRUE(healthy(a.get()));
    if (c.waiting != 0) {
      EXPECT_EQ(allocate(a.get(), c.n, false), gone[c.waiting - 1]);
    }
    EXPECT_TRUE(healthy(a.get()));
  }
  // The area holds one block of 100 bytes and the sliver beside it (off
  // the grain on 64-bit builds only).
  if (!k64) return;
  ArenaPtr a(create(footprint(100) + 8, kQuick));
  ASSERT_NE(a, nullptr);
  void* p = allocate(a.get(), 100, false);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(blockSize(a.get(), p), footprint(100) + 8);
  ASSERT_TRUE(release(a.get(), p));
  EXPECT_EQ(quickBlocks(a.get()), 0u);
  EXPECT_EQ(largestFreeBlock(a.get()), capacity(a.get()));
  EXPECT_TRUE(healthy(a.get()));
}

}  // namespace
}  // namespace hmem::arena
