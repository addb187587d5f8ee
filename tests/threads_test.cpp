// Threads creating, resizing, emptying and disposing of their own handles and
// pointer blocks at once, while one more thread keeps calling MemoryTerminate
// and allocating into full zones, so purges run throughout. Run under
// ThreadSanitizer in the test suite.
//
// What must hold: handles that are not purgeable keep their bytes (checked by
// pattern); a locked handle is never purged, however long it stays locked; a
// purgeable one may lose its block, but a thread reads its bytes only after
// locking it, and once the lock call returns the block is either safe or
// already gone (*h null).
#include <atomic>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "hmem_compact.h"
#include "support/store_fixture.h"

namespace hmem::testing {
namespace {

struct Owned {
  Handle h;
  std::uint32_t size;  // bytes carrying the pattern
  std::uint32_t tag;
  bool purgeable;
  bool heldLocked;  // locked across operations: must never be purged
};

struct OwnedPtr {
  Ptr p;
  std::uint32_t tag;
};

int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? static_cast<int>(std::strtol(v, nullptr, 10)) : fallback;
}

class Worker {
 public:
  Worker(unsigned seed, std::atomic<int>& failures)
      : rng_(seed), failures_(failures), tag_(seed * 1000000u) {}

  void run(int ops) {
    for (int i = 0; i < ops; ++i) step();
    for (Owned& o : mine_) {
      check(o);
      HmDisposeHandle(o.h);
    }
    for (OwnedPtr& p : ptrs_) {
      checkPtr(p);
      HmDisposePtr(p.p);
    }
  }

 private:
  std::mt19937 rng_;
  std::atomic<int>& failures_;
  std::uint32_t tag_;
  std::vector<Owned> mine_;
  std::vector<OwnedPtr> ptrs_;

  void bad() { failures_.fetch_add(1, std::memory_order_relaxed); }
  std::uint32_t pick(std::uint32_t n) { return static_cast<std::uint32_t>(rng_() % n); }

  // A purgeable handle that is not held locked is locked around the check;
  // it may have been purged before that.
  void check(Owned& o) {
    const bool lockNow = o.purgeable && !o.heldLocked;
    if (lockNow) HmHLock(o.h);
    if (*o.h == nullptr) {
      if (!(lockNow || o.size == 0)) bad();  // only an unlocked purgeable handle may lose it
      o.size = 0;
    } else if (HmGetHandleSize(o.h) < o.size || !hasPattern(*o.h, o.size, o.tag)) {
      bad();
    }
    if (lockNow) HmHUnlock(o.h);
  }

  void checkPtr(const OwnedPtr& p) {
    if (!hasPattern(p.p, HmGetPtrSize(p.p), p.tag)) bad();
  }

  void step() {
    const std::uint32_t op = mine_.empty() ? 0 : pick(12);
    if (op <= 1) {
      const std::uint32_t size = 1 + pick(pick(8) == 0 ? 20000 : 2000);
      Handle h = HmNewHandle(size);
      if (h == nullptr) return;  // an injected failure
      Owned o{h, size, ++tag_, pick(3) == 0, false};
      fillPattern(*h, size, o.tag);
      if (o.purgeable) HmHPurge(h);
      mine_.push_back(o);
      return;
    }
    if (op == 2) {
      pointerStep();
      return;
    }
    const std::size_t k = pick(static_cast<std::uint32_t>(mine_.size()));
    Owned& o = mine_[k];
    check(o);
    switch (op) {
      case 3:
      case 4: {
        const std::uint32_t size = pick(6000);
        const bool lockNow = o.purgeable && !o.heldLocked;
        if (lockNow) HmHLock(o.h);
        if (*o.h == nullptr) o.size = 0;  // purged before the lock
        if (HmSetHandleSize(o.h, size) == 0) {
          const std::uint32_t kept = o.size < size ? o.size : size;
          if (*o.h != nullptr && !hasPattern(*o.h, kept, o.tag)) bad();
          o.tag = ++tag_;
          o.size = size;
          if (size != 0) fillPattern(*o.h, size, o.tag);
        }
        if (lockNow) HmHUnlock(o.h);
        break;
      }
      case 5:
        HmEmptyHandle(o.h);  // also unlocks and clears the flags
        o.size = 0;
        o.heldLocked = false;
        if (o.purgeable) HmHPurge(o.h);
        break;
      case 6:
        if (o.heldLocked) break;
        o.purgeable = !o.purgeable;
        if (o.purgeable) {
          HmHPurge(o.h);
        } else {
          HmHNoPurge(o.h);
          if (*o.h == nullptr) o.size = 0;
        }
        break;
      case 7:
        // Lock for a while: from now on the block must survive every purge.
        if (!o.heldLocked) {
          HmHLock(o.h);
          o.heldLocked = true;
          if (*o.h == nullptr) o.size = 0;
        } else {
          HmHUnlock(o.h);
          o.heldLocked = false;
        }
        break;
      case 8:
        if (o.size > 0) {
          // Appends resize too; a purgeable one is locked around it.
          const bool lockNow = o.purgeable && !o.heldLocked;
          if (lockNow) HmHLock(o.h);
          if (*o.h != nullptr && HmGetHandleSize(o.h) == o.size) {
            const char tail[4] = {1, 2, 3, 4};
            if (HmPtrAndHand(tail, o.h, 4) == 0 && !hasPattern(*o.h, o.size, o.tag)) bad();
          }
          if (lockNow) HmHUnlock(o.h);
        }
        break;
      default:
        HmDisposeHandle(o.h);
        mine_[k] = mine_.back();
        mine_.pop_back();
        break;
    }
  }

  void pointerStep() {
    if (ptrs_.empty() || pick(2) == 0) {
      const std::uint32_t n = pick(pick(8) == 0 ? 20000 : 600);
      Ptr p = HmNewPtr(n);
      if (p == nullptr) return;
      const OwnedPtr owned{p, ++tag_};
      fillPattern(p, n, owned.tag);
      ptrs_.push_back(owned);
      return;
    }
    const std::size_t k = pick(static_cast<std::uint32_t>(ptrs_.size()));
    OwnedPtr& p = ptrs_[k];
    checkPtr(p);
    if (pick(2) == 0) {
      const std::uint32_t n = pick(3000);
      const std::uint32_t kept = std::min(n, HmGetPtrSize(p.p));
      HmSetPtrSize(&p.p, n);
      if (!hasPattern(p.p, kept, p.tag)) bad();
      p.tag = ++tag_;
      fillPattern(p.p, HmGetPtrSize(p.p), p.tag);
    } else {
      HmDisposePtr(p.p);
      ptrs_[k] = ptrs_.back();
      ptrs_.pop_back();
    }
  }
};

TEST_F(StoreTest, ThreadsWorkOnTheirOwnHandlesAtOnce) {
  const int threadsCount = envInt("HMEM_THREADS", 8);
  const int ops = envInt("HMEM_THREAD_OPS", 50000);
  std::cout << threadsCount << " threads x " << ops << " operations\n";
  std::atomic<int> failures{0};
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> terminations{0};

  // The purger: terminates again and again, and keeps the zones full of
  // purgeable blocks of its own so other threads' allocations run into
  // purges; now and then it makes the next allocation fail outright.
  std::thread purger([&] {
    std::mt19937 rng(99);
    std::vector<Handle> filler;
    while (!stop.load()) {
      MemoryTerminate();
      terminations.fetch_add(1, std::memory_order_relaxed);
      for (int i = 0; i < 32; ++i) {
        Handle h = HmNewHandle(static_cast<std::uint32_t>(2000 + rng() % 6000));
        if (h == nullptr) continue;
        HmHPurge(h);
        filler.push_back(h);
      }
      if (filler.size() > 2000) {
        for (Handle h : filler) HmDisposeHandle(h);
        filler.clear();
      }
      if (rng() % 4 == 0) {
        faults::failNext(rng() % 2 == 0 ? faults::Site::kHeapAlloc : faults::Site::kGlobalAlloc, 1);
      }
      std::this_thread::yield();
    }
    for (Handle h : filler) HmDisposeHandle(h);
  });

  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(threadsCount));
  for (int t = 0; t < threadsCount; ++t) {
    threads.emplace_back(
        [t, ops, &failures] { Worker(1000u + static_cast<unsigned>(t), failures).run(ops); });
  }
  for (std::thread& t : threads) t.join();
  stop = true;
  purger.join();
  std::cout << terminations.load() << " terminations, " << faults::faultsFired()
            << " injected failures\n";
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(terminations.load(), 0u);
  faults::reset();
  EXPECT_EQ(storeProblems(), "");
}

// A purge releases a purgeable resource handle's record outright, and a
// lock call racing it may find the record live and set its bit after the
// release: the bit must not stay on the free record. Threads lock and
// unlock such handles of their own over and over while another thread
// purges, until a lock call finds the block gone; once the purges are over
// every record is free, with no flag set. (No handle is made meanwhile, so
// the free records stay free to be looked at.)
TEST_F(StoreTest, LocksRacingAReleasingPurgeLeaveTheRecordFree) {
  const int lockers = envInt("HMEM_THREADS", 8);
  const int rounds = envInt("HMEM_THREAD_OPS", 50000) / 100;
  int marked = 0;
  for (int round = 0; round < rounds; ++round) {
    std::vector<Handle> mine(static_cast<std::size_t>(lockers));
    for (Handle& h : mine) {
      h = HmNewHandle(16);
      ASSERT_NE(h, nullptr);
      SetResHandle(h, 1);
      HmHPurge(h);
    }
    std::atomic<bool> go{false};
    std::atomic<int> left{lockers};
    std::vector<std::thread> threads;
    threads.reserve(mine.size());
    for (Handle h : mine) {
      threads.emplace_back([h, &go, &left] {
        while (!go.load()) std::this_thread::yield();
        for (;;) {
          HmHLock(h);
          // Read as the library writes it: a lock call refused for a record
          // already free waits for nothing.
          if (store::loadMaster(*handles::recordOf(h)) == nullptr) break;  // released
          HmHUnlock(h);
        }
        left.fetch_sub(1);
      });
    }
    go = true;
    while (left.load() > 0) MemoryTerminate();
    for (std::thread& t : threads) t.join();
    for (Handle h : mine) {
      if (!isFree(h) || store::loadFlags(*rec(h)) != 0) ++marked;
    }
  }
  EXPECT_EQ(marked, 0) << "of " << rounds * lockers << " released records";
  EXPECT_EQ(storeProblems(), "");
}

// Threads that lock their handles, read them, write new bytes and unlock,
// some keeping a lock for a while, as one more thread keeps making sparse
// zones and compacting. A lock either takes effect before a move looks at
// the block, or waits for the move to end: either way *h is then the
// handle's block, holding every byte the thread last wrote, and a handle
// held locked never moves.
TEST_F(StoreTest, ReadersLockTheirHandlesWhileAnotherThreadCompacts) {
  const int readersCount = envInt("HMEM_THREADS", 4);
  const int ops = envInt("HMEM_THREAD_OPS", 50000) / 2;
  std::atomic<int> failures{0};
  std::atomic<int> readersLeft{readersCount};
  std::atomic<std::uint64_t> seenMoved{0};

  struct Mine {
    Handle h;
    std::uint32_t tag;
    Ptr last;  // *h when the thread last had it locked
  };
  auto reader = [&](unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<Mine> mine;
    for (int i = 0; i < 200; ++i) {
      Handle h = HmNewHandle(200 + static_cast<std::uint32_t>(rng() % 3000));
      if (h == nullptr) {
        failures.fetch_add(1);
        continue;
      }
      // Unlocked, the new handle may already be moving: locked to be filled.
      const std::uint32_t tag = seed * 1000u + static_cast<std::uint32_t>(i);
      HmHLock(h);
      fillPattern(*h, HmGetHandleSize(h), tag);
      mine.push_back(Mine{h, tag, *h});
      HmHUnlock(h);
    }
    for (int i = 0; i < ops && !mine.empty(); ++i) {
      Mine& m = mine[rng() % mine.size()];
      HmHLock(m.h);
      if (*m.h != m.last) seenMoved.fetch_add(1, std::memory_order_relaxed);
      const std::uint32_t size = HmGetHandleSize(m.h);
      if (*m.h == nullptr || !hasPattern(*m.h, size, m.tag)) failures.fetch_add(1);
      if (rng() % 4 == 0) {
        m.tag += 7919;
        fillPattern(*m.h, size, m.tag);
      }
      // Held for a while: the compactor must leave it where it is.
      const Ptr held = *m.h;
      if (rng() % 8 == 0) {
        for (int k = 0; k < 50; ++k) std::this_thread::yield();
      }
      if (*m.h != held) failures.fetch_add(1);
      m.last = *m.h;
      HmHUnlock(m.h);
    }
    for (Mine& m : mine) {
      HmHLock(m.h);
      if (!hasPattern(*m.h, HmGetHandleSize(m.h), m.tag)) failures.fetch_add(1);
      HmDisposeHandle(m.h);
    }
    readersLeft.fetch_sub(1);
  };

  std::uint64_t compactions = 0;
  std::uint64_t given = 0;
  std::thread compactor([&] {
    std::mt19937 rng(7);
    std::vector<Handle> filler(400);
    while (readersLeft.load() > 0) {
      for (Handle& h : filler) h = HmNewHandle(500 + static_cast<std::uint32_t>(rng() % 3000));
      for (std::size_t i = 0; i < filler.size(); ++i) {
        if (i % 10 != 0) HmDisposeHandle(filler[i]);
      }
      given += HmCompactMem(0);
      ++compactions;
      for (std::size_t i = 0; i < filler.size(); i += 10) HmDisposeHandle(filler[i]);
    }
  });
  std::vector<std::thread> readers;
  readers.reserve(static_cast<std::size_t>(readersCount));
  for (int t = 0; t < readersCount; ++t)
    readers.emplace_back(reader, 100u + static_cast<unsigned>(t));
  for (std::thread& t : readers) t.join();
  compactor.join();
  std::cout << compactions << " compactions gave back " << given << " bytes; readers found "
            << seenMoved.load() << " handles moved since they last had them\n";
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(given, 0u);
  EXPECT_GT(seenMoved.load(), 0u) << "no compaction moved a handle a reader was using";
  EXPECT_EQ(storeProblems(), "");
}

}  // namespace
}  // namespace hmem::testing
