// Randomized sequences checked against a model: the arena's churn, and
// heaps' churn over shared spaces. The seed is printed; HMEM_ARENA_SEED
// replays it.
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "store/platform/platform.h"

#include "arena/fixture.h"

namespace hmem::arena {
namespace {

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
  const std::uint64_t seed = announcedSeed("arena churn");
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
  const std::uint64_t seed = announcedSeed("heap churn");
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

}  // namespace
}  // namespace hmem::arena
