// Fill, drain, refill: filling until the first -108 (with the platform's
// supply limited by injection where real memory would not run out),
// disposing of everything in random order, and filling again must hold
// exactly as many blocks, with the store's own figures back where they
// started.
#include <algorithm>
#include <random>
#include <vector>

#include "support/store_fixture.h"

namespace hmem::testing {
namespace {

struct Figures {
  std::size_t zones;
  std::uint32_t globalBlocks;
  std::size_t recordsInUse;
  std::int64_t heaps;
  std::int64_t globalObjects;
  bool operator==(const Figures&) const = default;
};

Figures figures() {
  const store::PoolFigures pool = store::poolFigures();
  return Figures{store::zoneCount(), store::globalZone()->blockCount,
                 pool.recordsTotal - pool.recordsFree, platform::liveCounts().heaps.load(),
                 platform::liveCounts().globalObjects.load()};
}

class FillTest : public StoreTest {
 protected:
  // Fills with sizes drawn from a fixed sequence until the first failure.
  std::vector<Handle> fill(std::uint32_t smallest, std::uint32_t spread) {
    std::mt19937 sizes(42);
    std::vector<Handle> held;
    for (;;) {
      Handle h = HmNewHandle(smallest + static_cast<std::uint32_t>(sizes() % spread));
      if (h == nullptr) break;
      held.push_back(h);
    }
    EXPECT_EQ(lastError(), kMemErrNoRoom);
    return held;
  }

  void drain(std::vector<Handle>& held, unsigned seed) {
    std::shuffle(held.begin(), held.end(), std::mt19937(seed));
    for (Handle h : held) HmDisposeHandle(h);
    held.clear();
  }

  void fillDrainRefill(faults::Site limited, std::uint64_t supply, std::uint32_t smallest,
                       std::uint32_t spread) {
    // The record pool exists from the first handle on; start from there.
    HmDisposeHandle(HmNewHandle(1));
    const Figures start = figures();

    faults::limitCalls(limited, supply);
    std::vector<Handle> first = fill(smallest, spread);
    const std::size_t held = first.size();
    ASSERT_GT(held, 0u);
    drain(first, 1);
    EXPECT_EQ(figures(), start);
    EXPECT_EQ(storeProblems(), "");

    faults::limitCalls(limited, supply);
    std::vector<Handle> second = fill(smallest, spread);
    EXPECT_EQ(second.size(), held);
    drain(second, 2);
    EXPECT_EQ(figures(), start);
    std::cout << held << " blocks both times\n";
  }
};

TEST_F(FillTest, HeapZones) {
  // Three zone heaps at most: the zones' budgets decide how much they hold.
  fillDrainRefill(faults::Site::kHeapCreate, 3, 16, 8000);
}

TEST_F(FillTest, GlobalZone) {
  fillDrainRefill(faults::Site::kGlobalAlloc, 300, 8193, 40000);
}

}  // namespace
}  // namespace hmem::testing
