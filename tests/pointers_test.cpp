// Sized pointer blocks and the small-block allocator under them.
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "standin/vellum/small_block_allocator.h"
#include "support/store_fixture.h"

namespace hmem::testing {
namespace {

using vellum::utility::SmallBlockAllocator;

class PointersTest : public StoreTest {};

TEST_F(PointersTest, SizesPrefixAndClear) {
  Ptr zero = HmNewPtr(0);
  ASSERT_NE(zero, nullptr);
  EXPECT_EQ(HmGetPtrSize(zero), 0u);

  // Dirty a block first so a fresh zero page cannot hide a missing clear.
  Ptr dirty = HmNewPtr(12);
  std::memset(dirty, 0xEE, 12);
  HmDisposePtr(dirty);
  Ptr clear = HmNewPtrClear(12);
  ASSERT_NE(clear, nullptr);
  EXPECT_EQ(HmGetPtrSize(clear), 12u);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(clear[i], 0);

  std::uint32_t prefix = 0;
  std::memcpy(&prefix, clear - 4, 4);
  EXPECT_EQ(prefix, 12u);  // the layout hosts rely on

  EXPECT_EQ(HmGetPtrSize(nullptr), 0u);
  HmDisposePtr(nullptr);
  HmDisposePtr(zero);
  HmDisposePtr(clear);
}

TEST_F(PointersTest, SetPtrSizeMovesAndKeepsThePrefix) {
  Ptr p = HmNewPtr(8);
  // NOLINTNEXTLINE(bugprone-not-null-terminated-result): bytes, not a string
  std::memcpy(p, "abcdefgh", 8);
  const Ptr before = p;
  HmSetPtrSize(&p, 4);
  EXPECT_NE(p, before);
  EXPECT_EQ(HmGetPtrSize(p), 4u);
  EXPECT_EQ(std::memcmp(p, "abcd", 4), 0);
  HmSetPtrSize(&p, 100000);  // beyond the small-block classes
  EXPECT_EQ(HmGetPtrSize(p), 100000u);
  EXPECT_EQ(std::memcmp(p, "abcd", 4), 0);

  Ptr none = nullptr;
  HmSetPtrSize(&none, 6);  // like HmNewPtr into the variable
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(HmGetPtrSize(none), 6u);
  HmSetPtrSize(nullptr, 6);
  HmDisposePtr(p);
  HmDisposePtr(none);
}

TEST_F(PointersTest, FailuresLeaveEverythingAsItWas) {
  // n + 4 beyond 32 bits.
  for (std::uint32_t n : {UINT32_MAX, UINT32_MAX - 3}) {
    EXPECT_EQ(HmNewPtr(n), nullptr) << n;
    EXPECT_EQ(HmNewPtrClear(n), nullptr) << n;
  }
  Ptr p = HmNewPtr(5);
  // NOLINTNEXTLINE(bugprone-not-null-terminated-result): bytes, not a string
  std::memcpy(p, "hello", 5);
  const Ptr before = p;
  HmSetPtrSize(&p, UINT32_MAX);
  EXPECT_EQ(p, before);
  faults::failNext(faults::Site::kSmallBlock, 1);
  HmSetPtrSize(&p, 50);
  EXPECT_EQ(p, before);
  EXPECT_EQ(HmGetPtrSize(p), 5u);
  EXPECT_EQ(std::memcmp(p, "hello", 5), 0);
  faults::failNext(faults::Site::kSmallBlock, 2);
  EXPECT_EQ(HmNewPtr(10), nullptr);
  EXPECT_EQ(HmNewPtrClear(10), nullptr);
  HmDisposePtr(p);
}

// Writes past pointer blocks, and writes into a disposed one, as the heap
// check reports them: by the allocator's own check, by a neighbour's size
// prefix that no longer fits its block, or, in a block the fill mode marked,
// by its slack. Each row damages a block, checks, puts the bytes back and
// checks again. Rows without damage show what must not be reported.
TEST_F(PointersTest, TheHeapCheckReportsWritesPastPointerBlocks) {
  if (!SmallBlockAllocator::SeesBlocks()) {
    GTEST_SKIP() << "pointer blocks come from the C library's allocator in this build, and the "
                    "build's memory tool reports the writes itself";
  }
  struct Row {
    const char* what;
    std::uint32_t modes;      // while the blocks are made
    std::uint32_t size;       // of every block
    std::size_t past;         // bytes written from the end of a block's data
    bool disposed;            // the block written is a disposed one, from its prefix on
    const char* expected[2];  // a line reported holds one of these; none: no line
  };
  const Row rows[] = {
      {"16 bytes into the neighbour",
       0,
       28,
       16,
       false,
       {"does not fit its block", "HeapValidate reports the heap damaged"}},
      {"1 byte, with the fill mode",
       kHmDebugFill,
       20,
       1,
       false,
       {"written past its end, at byte 0 of its slack", "HeapValidate reports the heap damaged"}},
      {"8 bytes into a disposed block",
       0,
       20,
       8,
       true,
       {"does not fit its block", "HeapValidate reports the heap damaged"}},
      {"nothing, with the fill mode", kHmDebugFill, 20, 0, false, {nullptr, nullptr}},
      {"nothing, made without the fill mode and checked with it",
       0,
       20,
       0,
       false,
       {nullptr, nullptr}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    HmSetDebugMode(row.modes);
    std::vector<Ptr> blocks(64);
    for (Ptr& p : blocks) p = HmNewPtr(row.size);
    HmSetDebugMode(kHmDebugFill);
    // The block written past: the one whose neighbour above is closest.
    std::sort(blocks.begin(), blocks.end());
    std::size_t at = 0;
    for (std::size_t i = 1; i + 1 < blocks.size(); ++i) {
      if (blocks[i + 1] - blocks[i] < blocks[at + 1] - blocks[at]) at = i;
    }
    Ptr target = blocks[at];
    char* from = target + row.size;
    if (row.disposed) {
      blocks.erase(blocks.begin() + static_cast<std::ptrdiff_t>(at));
      HmDisposePtr(target);
      from = target - 4;
    }
    std::vector<char> saved(from, from + row.past);
    std::memset(from, 0xEE, row.past);
    std::vector<std::string> lines;
    const std::int32_t found = HmCheckHeap(
        [](const char* problem, void* context) {
          static_cast<std::vector<std::string>*>(context)->push_back(problem);
        },
        &lines);
    std::memcpy(from, saved.data(), row.past);
    EXPECT_EQ(found, static_cast<std::int32_t>(lines.size()));
    if (row.expected[0] == nullptr) {
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      const bool named = std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(row.expected[0]) != std::string::npos ||
               line.find(row.expected[1]) != std::string::npos;
      });
      EXPECT_TRUE(named) << (lines.empty() ? "nothing reported" : lines.front());
    }
    EXPECT_EQ(HmCheckHeap(nullptr, nullptr), 0) << "once the bytes are back";
    HmSetDebugMode(0);
    for (Ptr p : blocks) HmDisposePtr(p);
  }
}

TEST(SmallBlockAllocatorTest, EverySizeClassRoundTrips) {
  const std::ptrdiff_t live = SmallBlockAllocator::LiveBlocks();
  std::vector<std::pair<char*, std::size_t>> blocks;
  for (std::size_t size = 0; size <= 40000; size += (size < 2048 ? 1 : 97)) {
    auto* b = static_cast<char*>(SmallBlockAllocator::Allocate(size));
    ASSERT_NE(b, nullptr) << size;
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(b) % 8, 0u) << size;
    std::memset(b, static_cast<int>(size & 0xFF), size);
    blocks.emplace_back(b, size);
  }
  EXPECT_EQ(SmallBlockAllocator::LiveBlocks(), live + static_cast<std::ptrdiff_t>(blocks.size()));
  for (auto& [b, size] : blocks) {
    for (std::size_t i = 0; i < size; ++i) {
      ASSERT_EQ(static_cast<unsigned char>(b[i]), size & 0xFF) << "overlap at size " << size;
    }
    SmallBlockAllocator::Dispose(b, size);
  }
  EXPECT_EQ(SmallBlockAllocator::LiveBlocks(), live);
}

// Threads allocate, write, hand blocks to each other and give them back; the
// bytes must stay theirs and the live count must return to where it was.
TEST(SmallBlockAllocatorTest, ThreadsShareBlocksSafely) {
  const std::ptrdiff_t live = SmallBlockAllocator::LiveBlocks();
  constexpr int kThreads = 6;
  std::vector<std::vector<Ptr>> handoff(kThreads);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  std::atomic<int> bad{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &handoff, &bad] {
      std::mt19937 rng(static_cast<unsigned>(t) + 1);
      std::vector<Ptr> mine;
      for (int i = 0; i < 20000; ++i) {
        if (mine.empty() || rng() % 2 == 0) {
          const auto n = static_cast<std::uint32_t>(rng() % (rng() % 16 == 0 ? 20000 : 600));
          Ptr p = HmNewPtr(n);
          std::memset(p, t + 1, n);
          mine.push_back(p);
        } else {
          const std::size_t k = rng() % mine.size();
          Ptr p = mine[k];
          for (std::uint32_t j = 0; j < HmGetPtrSize(p); ++j) {
            if (p[j] != static_cast<char>(t + 1)) {
              bad.fetch_add(1);
              break;
            }
          }
          HmDisposePtr(p);
          mine[k] = mine.back();
          mine.pop_back();
        }
      }
      handoff[static_cast<std::size_t>(t)] = std::move(mine);
    });
  }
  for (std::thread& th : threads) th.join();
  // Blocks allocated by the ended threads are given back on this thread.
  for (auto& list : handoff) {
    for (Ptr p : list) HmDisposePtr(p);
  }
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(SmallBlockAllocator::LiveBlocks(), live);
}

}  // namespace
}  // namespace hmem::testing
