// Several threads creating, resizing, emptying and disposing of their own
// handles at once, while injected failures make their allocations purge each
// other's purgeable handles. Run under ThreadSanitizer in the test suite.
//
// A thread reads a purgeable handle's bytes only after locking it: once the
// lock call returns, the block is either safe or already gone (*h null).
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "support/store_fixture.h"

namespace hmem::testing {
namespace {

struct Owned {
  Handle h;
  std::uint32_t size;  // bytes carrying the pattern
  std::uint32_t tag;
  bool purgeable;
};

// Checks an owned handle; purgeable ones are locked around the check and
// may legitimately have been emptied by another thread's purge.
bool intact(Owned& o) {
  if (o.purgeable) HmHLock(o.h);
  bool ok = true;
  if (*o.h == nullptr) {
    ok = o.purgeable || o.size == 0;
    o.size = 0;
  } else {
    ok = HmGetHandleSize(o.h) >= o.size && hasPattern(*o.h, o.size, o.tag);
  }
  if (o.purgeable) HmHUnlock(o.h);
  return ok;
}

void worker(unsigned seed, int ops, std::atomic<int>& failures) {
  std::mt19937 rng(seed);
  std::vector<Owned> mine;
  std::uint32_t tag = seed * 100000;
  for (int i = 0; i < ops; ++i) {
    const unsigned op = mine.empty() ? 0 : rng() % 8;
    if (op <= 1) {
      const auto size = static_cast<std::uint32_t>(1 + rng() % (rng() % 8 == 0 ? 20000 : 2000));
      Handle h = HmNewHandle(size);
      if (h == nullptr) continue;  // an injected failure
      Owned o{h, size, ++tag, rng() % 3 == 0};
      fillPattern(*h, size, o.tag);
      if (o.purgeable) HmHPurge(h);
      mine.push_back(o);
      continue;
    }
    const std::size_t k = rng() % mine.size();
    Owned& o = mine[k];
    if (!intact(o)) failures.fetch_add(1);
    switch (op) {
      case 2:
      case 3: {
        const auto size = static_cast<std::uint32_t>(rng() % 6000);
        if (o.purgeable) HmHLock(o.h);
        if (*o.h == nullptr) o.size = 0;  // purged before the lock
        if (HmSetHandleSize(o.h, size) == 0) {
          const std::uint32_t kept = o.size < size ? o.size : size;
          if (*o.h != nullptr && !hasPattern(*o.h, kept, o.tag)) failures.fetch_add(1);
          o.tag = ++tag;
          o.size = size;
          if (size != 0) fillPattern(*o.h, size, o.tag);
        }
        if (o.purgeable) HmHUnlock(o.h);
        break;
      }
      case 4:
        HmEmptyHandle(o.h);
        o.size = 0;
        if (o.purgeable) HmHPurge(o.h);  // emptying clears the flags
        break;
      case 5:
        o.purgeable = !o.purgeable;
        if (o.purgeable) {
          HmHPurge(o.h);
        } else {
          HmHNoPurge(o.h);  // waits for a purge under way, then re-check
          if (*o.h == nullptr) o.size = 0;
        }
        break;
      default:
        HmDisposeHandle(o.h);
        mine[k] = mine.back();
        mine.pop_back();
        break;
    }
  }
  for (Owned& o : mine) {
    if (!intact(o)) failures.fetch_add(1);
    HmDisposeHandle(o.h);
  }
}

TEST_F(StoreTest, ThreadsWorkOnTheirOwnHandlesAtOnce) {
  constexpr int kThreads = 6;
  constexpr int kOps = 6000;
  std::atomic<int> failures{0};
  std::atomic<bool> stop{false};
  // Pressure: now and then the next heap or global allocation fails, so the
  // zones purge while the other threads work.
  std::thread pressure([&] {
    std::mt19937 rng(99);
    while (!stop.load()) {
      faults::failNext(rng() % 2 == 0 ? faults::Site::kHeapAlloc : faults::Site::kGlobalAlloc, 1);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back(worker, 1000u + static_cast<unsigned>(t), kOps, std::ref(failures));
  }
  for (std::thread& t : threads) t.join();
  stop = true;
  pressure.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(faults::faultsFired(), 0u);
  faults::reset();
  EXPECT_EQ(storeProblems(), "");
}

}  // namespace
}  // namespace hmem::testing
