// Reservations: a destroyed arena's is reused as new, the cache is bounded,
// and arenas made and destroyed on many threads at once share it.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "arena/fixture.h"

namespace hmem::arena {
namespace {

// ---- reservations ----------------------------------------------------------------

TEST(ArenaReservation, DestroyedReservationIsReusedAsNew) {
  constexpr std::size_t kMax = (3 << 20) + 4096 * 3;  // a size no other test uses
  // Outlives the first arena on purpose: it is only compared or passed to owns(), never read
  // through.
  char* base = nullptr;
  {
    ArenaPtr a = make(kMax);
    base = bytesOf(allocate(a.get(), 100, false));
    ASSERT_NE(base, nullptr);
  }
  // Read after the scope above has destroyed its arena, so the count includes that reservation.
  // Later checks are relative to it, whatever earlier tests left cached.
  const std::size_t cached = cachedReservations();
  ASSERT_GE(cached, 1u);
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ArenaPtr a = make(kMax);
    EXPECT_EQ(cachedReservations(), cached - 1);
    // Has to come before this round's first allocate, which should return base again and make it
    // owned.
    EXPECT_FALSE(owns(a.get(), base)) << "a block survived destroy";
    EXPECT_EQ(liveBlocks(a.get()), 0u);
    EXPECT_EQ(largestFreeBlock(a.get()), capacity(a.get()));
    char* p = bytesOf(allocate(a.get(), 100 + static_cast<std::size_t>(round), false));
    EXPECT_EQ(p, base) << "the reservation was not reused";
    ASSERT_NE(allocate(a.get(), 1 << 20, false), nullptr);
    EXPECT_TRUE(healthy(a.get()));
  }
  EXPECT_EQ(cachedReservations(), cached);

  // A different size never gets this reservation.
  ArenaPtr a = make(kMax + 4096);
  EXPECT_NE(allocate(a.get(), 100, false), base);
}

TEST(ArenaReservation, CacheIsBounded) {
  std::vector<ArenaPtr> arenas;
  // All 24 arenas are alive together and differ in size, from 5 MiB to 5 MiB + 94208, so clear()
  // hands back more reservations than the 16 expected to stay.
  for (std::size_t i = 0; i < 24; ++i) arenas.push_back(make((5 << 20) + 4096 * i));
  arenas.clear();
  EXPECT_EQ(cachedReservations(), 16u);
}

// Each thread owns its arenas; creation and destruction race on the shared
// reservation cache.
TEST(ArenaThreads, ArenasChurnedConcurrently) {
  // A replayed seed repeats each thread's draws, not how the threads interleave.
  const std::uint64_t seed = chooseSeed();
  SCOPED_TRACE("HMEM_ARENA_SEED=" + std::to_string(seed));
  constexpr int kThreads = 8;
  std::atomic<int> problems{0};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&problems, seed, t] {
      std::mt19937_64 rng(seed + static_cast<std::uint64_t>(t));
      // Eight threads share three sizes, so they often compete for reservations of the same size.
      const std::size_t sizes[] = {1 << 18, (1 << 18) + 4096, 1 << 20};
      for (int round = 0; round < 60; ++round) {
        Arena* a = create(sizes[rng() % 3]);
        if (a == nullptr) {
          problems.fetch_add(1);
          return;
        }
        struct Live {
          char* p;
          std::size_t n;
          unsigned tag;
        };
        std::vector<Live> live;
        for (int op = 0; op < 300; ++op) {
          // The empty test also keeps the modulo by live.size() below from dividing by zero.
          if (live.empty() || rng() % 3 != 0) {
            const std::size_t n = randomSize(rng);
            const auto tag = static_cast<unsigned>(rng());
            // Null is no problem here: two draws in three allocate, so an arena may simply fill
            // up.
            if (char* p = bytesOf(allocate(a, n, false))) {
              fill(p, n, tag);
              live.push_back({p, n, tag});
            }
          } else {
            const auto i = static_cast<std::size_t>(rng() % live.size());
            // If the bytes changed, release is skipped yet the entry is still dropped, so the
            // liveBlocks comparison after the loop fails as well.
            if (!holds(live[i].p, live[i].n, live[i].tag) || !release(a, live[i].p)) {
              problems.fetch_add(1);
            }
            live[i] = live.back();
            live.pop_back();
          }
        }
        if (!check(a, nullptr, 0) || liveBlocks(a) != live.size()) problems.fetch_add(1);
        for (const Live& l : live) {
          if (!holds(l.p, l.n, l.tag)) problems.fetch_add(1);
        }
        // Blocks still live go with the arena; none is released first.
        destroy(a);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(problems.load(), 0);
  // An upper bound only, since how many reservations end up cached depends on timing and on
  // earlier tests.
  EXPECT_LE(cachedReservations(), 16u);
}

}  // namespace
}  // namespace hmem::arena
