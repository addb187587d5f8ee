// The small-block allocator's own heap check, over pages of its own: what it
// finds wrong with a page, and what it must not take for wrong while other
// threads use the allocator.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "hmem.h"
#include "hmem_debug.h"
#include "standin/vellum/portable/allocator_state.h"
#include "standin/vellum/small_block_allocator.h"

namespace {

using namespace vellum::utility;          // NOLINT(google-build-using-namespace)
using namespace vellum::utility::detail;  // NOLINT(google-build-using-namespace)

std::vector<std::string> check() {
  std::vector<std::string> lines;
  SmallBlockAllocator::CheckHeap(
      [](const char* problem, void* context) {
        static_cast<std::vector<std::string>*>(context)->push_back(problem);
      },
      nullptr, &lines);
  return lines;
}

std::vector<const void*> liveBlocks() {
  std::vector<const void*> live;
  SmallBlockAllocator::CheckHeap(
      nullptr,
      [](const void* block, std::size_t /*usable*/, const void* /*head*/, void* context) {
        static_cast<std::vector<const void*>*>(context)->push_back(block);
      },
      &live);
  return live;
}

// Each row damages one thing the allocator keeps about the page of a live
// block, checks, and puts it back.
TEST(SmallBlockCheckTest, ReportsDamageToWhatTheAllocatorKeeps) {
  std::vector<void*> blocks;
  for (int i = 0; i < 100; ++i) {
    blocks.push_back(SmallBlockAllocator::Allocate(100));
    std::memset(blocks.back(), 0x11, 100);
  }
  // Some given back: they wait in the thread's cache, and are not live.
  for (int i = 0; i < 60; ++i) {
    SmallBlockAllocator::Dispose(blocks.back(), 100);
    blocks.pop_back();
  }
  std::vector<const void*> live = liveBlocks();
  std::sort(live.begin(), live.end());
  std::vector<const void*> held(blocks.begin(), blocks.end());
  std::sort(held.begin(), held.end());
  EXPECT_EQ(live, held);
  Page* page = pageOf(blocks.front());
  Segment* segment = segmentOf(blocks.front());
  ASSERT_EQ(check(), std::vector<std::string>{});

  using Undo = std::function<void()>;
  struct Row {
    const char* what;
    std::function<Undo()> damage;
    const char* expected;
  };
  const Row rows[] = {
      {"its count of blocks in use",
       [&] {
         ++page->used;
         return Undo([&] { --page->used; });
       },
       "in use, but"},
      {"the end of its carved part",
       [&] {
         page->bump += 8;
         return Undo([&] { page->bump -= 8; });
       },
       "not on a block"},
      {"its end",
       [&] {
         page->end -= 16;
         return Undo([&] { page->end += 16; });
       },
       "not at its last block"},
      {"its free list",
       [&] {
         FreeBlock* real = page->free;
         page->free = reinterpret_cast<FreeBlock*>(memoryOf(page) + 8);
         return Undo([&, real] { page->free = real; });
       },
       "which is no block of it"},
      {"its state",
       [&] {
         const std::uint8_t real = page->use;
         page->use = 7;
         return Undo([&, real] { page->use = real; });
       },
       "in no known state"},
      {"its room",
       [&] {
         page->hasRoom = !page->hasRoom;
         return Undo([&] { page->hasRoom = !page->hasRoom; });
       },
       "room"},
      {"its segment's count of free pages",
       [&] {
         ++segment->freePages;
         return Undo([&] { --segment->freePages; });
       },
       "free pages, it holds"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Undo undo = row.damage();
    const std::vector<std::string> lines = check();
    undo();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.front().find(row.expected), std::string::npos) << lines.front();
    EXPECT_EQ(check(), std::vector<std::string>{});
  }
  for (void* b : blocks) SmallBlockAllocator::Dispose(b, 100);
}

// The heap check while other threads make, resize and dispose of pointer
// blocks, with and without the fill mode: it reads each block once and
// reports only a block that still begins as it did, so blocks changing
// hands under it are never reported, and the pages themselves it sees
// under their locks.
TEST(SmallBlockCheckTest, PointerBlocksChangingOnOtherThreadsAreNotReported) {
  for (const std::uint32_t modes : {0u, std::uint32_t{kHmDebugFill}}) {
    SCOPED_TRACE(modes);
    HmSetDebugMode(modes);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 4; ++t) {
      threads.emplace_back([&stop, t] {
        std::mt19937 rng(t + 1);
        std::vector<Ptr> mine;
        while (!stop.load(std::memory_order_relaxed)) {
          const std::size_t k = rng() % (mine.size() + 1);
          if (mine.size() < 500 || k == mine.size() || rng() % 2 == 0) {
            const auto n = static_cast<std::uint32_t>(rng() % 700);
            Ptr p = HmNewPtr(n);
            std::memset(p, 1, n);
            mine.push_back(p);
          } else if (rng() % 8 == 0) {
            HmSetPtrSize(&mine[k], static_cast<std::uint32_t>(rng() % 900));
          } else {
            HmDisposePtr(mine[k]);
            mine[k] = mine.back();
            mine.pop_back();
          }
          // About as many made as disposed of above 500.
          if (mine.size() > 1000) {
            HmDisposePtr(mine.back());
            mine.pop_back();
          }
        }
        for (Ptr p : mine) HmDisposePtr(p);
      });
    }
    std::vector<std::string> lines;
    for (int i = 0; i < 300 && lines.empty(); ++i) {
      HmCheckHeap(
          [](const char* problem, void* context) {
            static_cast<std::vector<std::string>*>(context)->push_back(problem);
          },
          &lines);
    }
    stop = true;
    for (std::thread& th : threads) th.join();
    HmSetDebugMode(0);
    EXPECT_TRUE(lines.empty()) << lines.front();
  }
}

}  // namespace
