// Giving pages back: which free pages go back and when, what a heap that
// refills keeps, and what is left of a merged block.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "arena/fixture.h"

namespace hmem::arena {
namespace {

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
  std::vector<char*> released;
  for (std::size_t i = 0; i < kCount; ++i) {
    if (i % 10 == 0) {
      ++survivors;
      continue;
    }
    ASSERT_TRUE(release(a.get(), blocks[i]));
    released.push_back(blocks[i]);
    blocks[i] = nullptr;
  }
  ASSERT_TRUE(healthy(a.get()));
  // A second release reads a header that went back with its page: refused,
  // and the page it maps again (the system's shared zero page) is not taken
  // by the check for memory the arena counts as given back.
  for (std::size_t i = 0; i < released.size(); i += 97) {
    ASSERT_FALSE(release(a.get(), released[i]));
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

}  // namespace
}  // namespace hmem::arena
