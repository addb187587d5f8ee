// Fault injection at every call site. A fixed workload runs with the N-th
// platform call failing, for N = 1, 2, ... until a run goes by with no fault
// fired: once with a single (transient) failure, once with every call from
// the N-th on failing (persistent). Each run must end with every call having
// returned success or its documented failure, every failed resize having
// left the old block, its address and its bytes intact, the invariants
// holding, and nothing the platform gave left unaccounted for once
// everything is disposed of.
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "standin/vellum/small_block_allocator.h"
#include "support/reference.h"
#include "support/store_fixture.h"

namespace hmem::testing {
namespace {

using vellum::utility::SmallBlockAllocator;

// A handle with what it should hold.
struct Held {
  Handle h;
  std::vector<char> bytes;  // logical contents
};

class Workload {
 public:
  // Returns "" when every call behaved as documented, else what did not.
  std::string run() {
    // Creating: small (zones, records, the pool, the admission index),
    // large (global objects and their lock), empty, cleared.
    for (std::uint32_t size : {100u, 1100u, 2100u, 8192u, 20000u, 0u}) create(size, false);
    create(50, true);
    create(30000, true);
    // Resizing: in place, moves, into and out of the global zone, from and
    // to empty.
    resize(0, 300);
    resize(1, 500);
    resize(4, 40000);
    resize(0, 9000);
    resize(5, 70);
    resize(2, 0);
    resize(2, 16);
    // Purges: make some blocks purgeable and force more allocation.
    purge(3);
    purge(6);
    for (int i = 0; i < 3; ++i) create(6000, false);
    // Contents.
    copy(1);
    append(0, "appended");
    appendHandle(1, 0);
    if (held_.size() > 1) {
      const int item = 0x11223344;
      handles::setLastError(0);
      InsertHandItem(0, held_[1].h, 4, &item);
      if (!expectNoRoomOrFine("InsertHandItem")) return failure_;
      refresh(1);
    }
    // Pointer blocks.
    Ptr p = HmNewPtr(40);
    Ptr q = HmNewPtrClear(9000);
    if (p != nullptr) {
      // Moved or not (no block to be had), the bytes are the caller's.
      std::memcpy(p, "pointer", 8);
      HmSetPtrSize(&p, 200);
      if (std::memcmp(p, "pointer", 8) != 0) fail("HmSetPtrSize lost bytes");
    }
    HmDisposePtr(p);
    HmDisposePtr(q);
    MemoryTerminate();
    for (std::size_t i = 0; i < held_.size(); ++i) checkHeld(i);
    return failure_;
  }

  void disposeAll() {
    for (Held& x : held_) HmDisposeHandle(x.h);
    held_.clear();
  }

 private:
  std::vector<Held> held_;
  std::string failure_;
  unsigned tag_ = 1;

  void fail(const std::string& what) {
    if (failure_.empty()) failure_ = what;
  }

  // After a call that can run out of room: either it worked, or the cell
  // says -108.
  bool expectNoRoomOrFine(const char* call) {
    const std::int32_t cell = handles::lastError();
    if (cell != 0 && cell != kMemErrNoRoom)
      fail(std::string(call) + " left " + std::to_string(cell));
    return failure_.empty();
  }

  void fill(Held& x) {
    x.bytes.resize(HmGetHandleSize(x.h));
    for (std::size_t i = 0; i < x.bytes.size(); ++i) {
      x.bytes[i] = static_cast<char>(std::size_t{tag_} * 31 + i);
    }
    if (!x.bytes.empty()) std::memcpy(*x.h, x.bytes.data(), x.bytes.size());
    ++tag_;
  }

  void purge(std::size_t i) {
    if (i < held_.size()) HmHPurge(held_[i].h);
  }

  void refresh(std::size_t i) {
    Held& x = held_[i];
    x.bytes.assign(*x.h, *x.h + HmGetHandleSize(x.h));
  }

  // A purge may legitimately have emptied a purgeable handle.
  void checkHeld(std::size_t i) {
    Held& x = held_[i];
    if (*x.h == nullptr && IsPurgeableHandle(x.h) == 1) {
      x.bytes.clear();
      return;
    }
    if (HmGetHandleSize(x.h) != x.bytes.size()) {
      fail("handle " + std::to_string(i) + " changed size");
    } else if (!x.bytes.empty() && std::memcmp(*x.h, x.bytes.data(), x.bytes.size()) != 0) {
      fail("handle " + std::to_string(i) + " changed contents");
    }
  }

  void create(std::uint32_t size, bool clear) {
    Handle h = clear ? HmNewHandleClear(size) : HmNewHandle(size);
    if (h == nullptr) {
      if (handles::lastError() != kMemErrNoRoom) fail("a failed creation did not say -108");
      return;
    }
    held_.push_back(Held{h, {}});
    fill(held_.back());
  }

  void resize(std::size_t i, std::uint32_t size) {
    if (i >= held_.size()) return;
    Held& x = held_[i];
    checkHeld(i);
    const Ptr before = *x.h;
    if (HmSetHandleSize(x.h, size) != 0) {
      if (handles::lastError() != kMemErrNoRoom) fail("a failed resize did not say -108");
      if (*x.h != before) fail("a failed resize moved the block");
      checkHeld(i);
      return;
    }
    const std::size_t kept = std::min<std::size_t>(x.bytes.size(), size);
    if (kept != 0 && std::memcmp(*x.h, x.bytes.data(), kept) != 0) fail("a resize lost bytes");
    fill(x);
  }

  void copy(std::size_t i) {
    if (i >= held_.size()) return;
    checkHeld(i);
    Handle var = held_[i].h;
    const std::int16_t r = HmHandToHand(&var);
    if (r != 0) {
      if (r != kMemErrNoRoom || var != held_[i].h) fail("a failed copy misbehaved");
      return;
    }
    Held c{var, held_[i].bytes};
    held_.push_back(c);
    checkHeld(held_.size() - 1);
  }

  void append(std::size_t i, const char* text) {
    if (i >= held_.size()) return;
    checkHeld(i);
    const auto n = static_cast<std::uint32_t>(std::strlen(text));
    const std::int16_t r = HmPtrAndHand(text, held_[i].h, n);
    if (r != 0) {
      if (r != kMemErrNoRoom) fail("a failed append did not return -108");
      checkHeld(i);
      return;
    }
    held_[i].bytes.insert(held_[i].bytes.end(), text, text + n);
    checkHeld(i);
  }

  void appendHandle(std::size_t a, std::size_t b) {
    if (a >= held_.size() || b >= held_.size()) return;
    checkHeld(a);
    checkHeld(b);
    if (held_[a].bytes.empty()) return;
    const std::int16_t r = HmHandAndHand(held_[a].h, held_[b].h);
    if (r != 0) {
      if (r != kMemErrNoRoom) fail("a failed append did not return -108");
      checkHeld(b);
      return;
    }
    held_[b].bytes.insert(held_[b].bytes.end(), held_[a].bytes.begin(), held_[a].bytes.end());
    checkHeld(b);
  }
};

class FaultSweepTest : public StoreTest {};

TEST_F(FaultSweepTest, EveryCallSiteFailsSoundly) {
  // A run without faults: which sites the workload reaches.
  std::array<std::uint64_t, faults::kSiteCount> reached{};
  {
    faults::startCounting();
    Workload w;
    ASSERT_EQ(w.run(), "");
    for (int s = 0; s < faults::kSiteCount; ++s) {
      reached[static_cast<std::size_t>(s)] = faults::callsAt(static_cast<faults::Site>(s));
    }
    w.disposeAll();
    faults::reset();
    resetLibrary();
  }
  int sitesHit = 0;
  std::string missed;
  for (int s = 0; s < faults::kSiteCount; ++s) {
    if (reached[static_cast<std::size_t>(s)] > 0) {
      ++sitesHit;
    } else {
      missed += std::string(" ") + faults::siteName(static_cast<faults::Site>(s));
    }
  }
  std::cout << "call sites hit: " << sitesHit << " of " << faults::kSiteCount << "\n";
  EXPECT_EQ(sitesHit, faults::kSiteCount) << "not reached:" << missed;

  const std::ptrdiff_t smallBlocks = SmallBlockAllocator::LiveBlocks();
  for (const bool persistent : {false, true}) {
    std::uint64_t runs = 0;
    for (std::uint64_t n = 1;; ++n) {
      SCOPED_TRACE((persistent ? "persistent from call " : "transient at call ") +
                   std::to_string(n));
      resetLibrary();
      faults::failFromCall(n, persistent);
      Workload w;
      const std::string failure = w.run();
      const std::uint64_t fired = faults::faultsFired();
      faults::reset();
      ASSERT_EQ(failure, "");
      ASSERT_EQ(storeProblems(), "");
      w.disposeAll();
      // With everything disposed of, the checker also proves that every heap,
      // heap block and global object the platform still holds is one the
      // store accounts for (the record pool, and the zones that stay without
      // blocks: those a purge emptied or a failed placement created).
      ASSERT_EQ(storeProblems(), "");
      for (store::Zone* z = store::zoneListHead(); z != nullptr; z = z->next) {
        ASSERT_EQ(z->blockCount, 0u);
      }
      ASSERT_EQ(store::globalZone()->blockCount, 0u);
      ASSERT_EQ(SmallBlockAllocator::LiveBlocks(), smallBlocks);
      ++runs;
      if (fired == 0) break;  // the workload made fewer calls than n
      ASSERT_LT(n, 100000u);
    }
    std::cout << (persistent ? "persistent" : "transient") << " faults: " << runs << " runs\n";
  }
}

// A compaction whose placements fail from the N-th on, for N = 0, 1, ...
// until one runs to its end: it must stop with every handle valid (in its
// old block or its new one) and as the model says, no locked handle moved,
// no zone made, the bytes it gives back counting the zones destroyed, and
// the store sound. Each case fails one kind of placement; the global ones
// are reached only with scramble on.
TEST_F(FaultSweepTest, ACompactionThatFindsNoRoomStopsSoundly) {
  struct Case {
    const char* name;
    faults::Site site;
    std::uint32_t mode;
  };
  const Case cases[] = {
      {"heap blocks", faults::Site::kHeapAlloc, 0},
      {"heap blocks, scramble", faults::Site::kHeapAlloc, kHmDebugScramble},
      {"global objects, scramble", faults::Site::kGlobalAlloc, kHmDebugScramble},
      {"global locks, scramble", faults::Site::kGlobalLock, kHmDebugScramble},
  };
  for (const Case& c : cases) {
    std::uint64_t runs = 0;
    std::uint64_t stopped = 0;
    for (std::uint64_t n = 0;; ++n) {
      SCOPED_TRACE(std::string(c.name) + ", failing from placement " + std::to_string(n));
      resetLibrary();
      // Sparse zones, two locked handles, purgeable and resource ones among
      // what stays, and three global blocks.
      reference::Model model;
      std::vector<Handle> made(600);
      for (std::size_t i = 0; i < made.size(); ++i) {
        made[i] =
            HmNewHandle(i % 200 == 0 ? 20000 : 500 + static_cast<std::uint32_t>(i * 37 % 3000));
        ASSERT_NE(made[i], nullptr);
      }
      for (std::size_t i = 0; i < made.size(); ++i) {
        Handle h = made[i];
        if (i % 6 != 0 && i % 200 != 0) {
          HmDisposeHandle(h);
          continue;
        }
        reference::ModelHandle& m = model.add(h, reference::Bytes(store::loadSize(*rec(h))));
        model.stamp(m, 0);
        if (i == 6 || i == 306) {
          HmHLock(h);
          m.locked = true;
        } else if (i % 18 == 0) {
          HmHPurge(h);
          m.purgeable = true;
        } else if (i % 30 == 0) {
          SetResHandle(h, 1);
          m.resource = true;
        }
      }
      const reference::Model::BeforeCompaction before = model.beforeCompaction();
      faults::limitCalls(c.site, n);
      HmSetDebugMode(c.mode);
      const std::uint32_t given = HmCompactMem(0);
      HmSetDebugMode(0);
      const std::uint64_t fired = faults::faultsFired();
      faults::reset();
      ASSERT_EQ(model.compacted(before, given, c.mode != 0), "");
      ASSERT_EQ(storeProblems(), "");
      for (const reference::ModelHandle& m : model.handles()) HmDisposeHandle(m.h);
      ASSERT_EQ(storeProblems(), "");
      for (store::Zone* z = store::zoneListHead(); z != nullptr; z = z->next) {
        ASSERT_EQ(z->blockCount, 0u);
      }
      ASSERT_EQ(store::globalZone()->blockCount, 0u);
      ++runs;
      if (fired == 0) break;  // the compaction ran to its end
      ++stopped;
      ASSERT_LT(n, 10000u);
    }
    std::cout << c.name << ": " << runs << " runs, " << stopped << " stopped by a failure\n";
    EXPECT_GT(stopped, 0u) << "no placement was ever failed";
  }
}

}  // namespace
}  // namespace hmem::testing
