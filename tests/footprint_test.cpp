// Resident memory as blocks come and go. Sized pointer blocks: what is
// freed in one size serves another, and what has nothing live in it goes
// back to the system. Handle blocks: whole free pages among live blocks go
// back, and with nothing live almost nothing stays. Each test prints
// resident memory at each step (figures, not timings); the checks leave
// generous headroom. HMEM_FOOTPRINT_BLOCKS sets the number of small
// pointer blocks (the default keeps the run short).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hmem.h"
#include "support/resident.h"

namespace {

using hmem::test::residentBytes;

double mib(std::size_t bytes) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

std::size_t blocksFromEnvironment() {
  const char* text = std::getenv("HMEM_FOOTPRINT_BLOCKS");
  if (text == nullptr) return std::size_t{1} << 21;
  return static_cast<std::size_t>(std::strtoull(text, nullptr, 10));
}

// Allocates `count` blocks of `size` bytes into `blocks`, writing each.
void fill(std::vector<Ptr>& blocks, std::size_t count, std::uint32_t size) {
  for (std::size_t i = 0; i < count; ++i) {
    Ptr p = HmNewPtr(size);
    ASSERT_NE(p, nullptr) << i;
    std::memset(p, static_cast<int>(i), size);
    blocks[i] = p;
  }
}

void drain(std::vector<Ptr>& blocks, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) HmDisposePtr(blocks[i]);
}

TEST(PointerFootprintTest, FreedMemoryServesOtherSizesAndGoesBack) {
  const std::size_t small = blocksFromEnvironment();
  const std::size_t larger = small / 4;  // the same bytes in blocks four times the size
  // The list of blocks is made resident before the baseline is taken.
  std::vector<Ptr> blocks(small, nullptr);
  const std::size_t baseline = residentBytes();
  ASSERT_NE(baseline, 0u) << "no resident-memory figure on this system";

  fill(blocks, small, 12);
  const std::size_t peakSmall = residentBytes();
  drain(blocks, small);
  const std::size_t afterSmall = residentBytes();

  fill(blocks, larger, 60);
  const std::size_t peakLarger = residentBytes();
  drain(blocks, larger);
  const std::size_t end = residentBytes();

  std::printf(
      "resident MiB: at start %.1f; %zu blocks of 12 bytes %.1f, all freed %.1f; "
      "%zu blocks of 60 bytes %.1f, all freed %.1f\n",
      mib(baseline), small, mib(peakSmall), mib(afterSmall), larger, mib(peakLarger), mib(end));

  const std::size_t live = small * 16;  // what the first phase holds, prefixes included
  // The second phase holds as much as the first and must find it in the
  // memory the first gave up, not in new memory on top of it.
  EXPECT_LT(peakLarger, peakSmall + live / 4);
  // With nothing live, at most a few MiB stay resident.
  EXPECT_LT(afterSmall, baseline + live / 4 + (std::size_t{8} << 20));
  EXPECT_LT(end, baseline + live / 4 + (std::size_t{8} << 20));
}

TEST(HandleFootprintTest, FreePagesAmongLiveBlocksAndEmptyZonesGoBack) {
  constexpr std::size_t kCount = 8192;
  constexpr std::uint32_t kSize = 4000;  // heap-zone blocks, 32 MiB in all
  std::vector<Handle> handles(kCount, nullptr);
  const std::size_t baseline = residentBytes();
  ASSERT_NE(baseline, 0u) << "no resident-memory figure on this system";

  for (std::size_t i = 0; i < kCount; ++i) {
    handles[i] = HmNewHandle(kSize);
    ASSERT_NE(handles[i], nullptr) << i;
    std::memset(*handles[i], static_cast<int>(i), kSize);
  }
  const std::size_t peak = residentBytes();
  // Nine in ten go; every zone keeps some of its blocks.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < kCount; ++i) {
    if (i % 10 == 0) {
      ++kept;
      continue;
    }
    HmDisposeHandle(handles[i]);
    handles[i] = nullptr;
  }
  const std::size_t someLive = residentBytes();
  for (std::size_t i = 0; i < kCount; i += 10) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(*handles[i]);
    ASSERT_EQ(bytes[0], static_cast<unsigned char>(i));
    ASSERT_EQ(bytes[kSize - 1], static_cast<unsigned char>(i));
    HmDisposeHandle(handles[i]);
  }
  const std::size_t end = residentBytes();

  std::printf(
      "resident MiB: at start %.1f; %zu handles of %u bytes %.1f; %zu left %.1f; "
      "none left %.1f\n",
      mib(baseline), kCount, kSize, mib(peak), kept, mib(someLive), mib(end));
  const std::size_t all = kCount * kSize;
  const std::size_t live = kept * kSize;
  EXPECT_GT(peak, baseline + all / 2) << "the figure does not follow what is written";
  // Holes of nine blocks keep about two pages each, with the survivors'.
  EXPECT_LT(someLive, baseline + 3 * live + (std::size_t{8} << 20));
  EXPECT_LT(end, baseline + (std::size_t{8} << 20));
}

}  // namespace
