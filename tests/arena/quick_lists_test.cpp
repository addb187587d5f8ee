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

}  // namespace
}  // namespace hmem::arena
