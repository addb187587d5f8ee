// Threads, each with handles of its own, drive every handle export in random
// sequences against reference models of their own, while one more thread
// compacts, purges and switches the scramble mode on and off. A thread locks
// a handle around every read and write it makes of the handle's bytes, as a
// host must; what the library's own calls do with the bytes they touch, on
// handles locked or not, is the library's affair, and this is what the test
// is for. A purgeable handle may lose its block to the other thread's purges
// at any moment, and a thread learns that when it next locks it. A purgeable
// resource handle would be released outright, so a thread makes one only to
// let it go; the last purge releases what is left of them.
//
// Prints its seed (HMEM_SEED repeats each thread's sequence of calls; the
// interleaving is the machine's), compares every byte of each handle an
// operation touched with the model afterwards, and runs the heap check at
// the end. HMEM_THREADS and HMEM_CONCURRENT_OPS set the size of the run.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/reference.h"
#include "support/store_fixture.h"

namespace hmem::testing {
namespace {

using reference::Bytes;
using reference::ModelHandle;

std::uint64_t envOr(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::strtoull(v, nullptr, 0) : fallback;
}

class Worker {
 public:
  explicit Worker(std::uint64_t seed) : rng_(seed) {}

  // Runs `ops` operations, then disposes of every handle left.
  void run(std::uint64_t ops) {
    for (step_ = 0; step_ < ops && failure_.empty(); ++step_) {
      operate();
      if (model_.handleCount() > kMostHandles) {
        op_ = "dispose";
        dispose();
      }
    }
    while (model_.handleCount() != 0 && failure_.empty()) {
      const Handle h = model_.handleAt(0).h;
      verify(h);
      HmDisposeHandle(h);
      model_.remove(h);
    }
  }

  const std::string& failure() const { return failure_; }
  std::uint64_t purgesSeen() const { return purgesSeen_; }
  std::uint64_t letGo() const { return letGo_; }

 private:
  static constexpr std::size_t kMostHandles = 40;

  reference::Model model_;
  std::mt19937_64 rng_;
  std::string failure_;
  std::uint64_t step_ = 0;
  const char* op_ = "";
  std::uint64_t purgesSeen_ = 0;
  std::uint64_t letGo_ = 0;

  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }
  std::uint32_t pick32(std::uint32_t n) { return static_cast<std::uint32_t>(rng_() % n); }
  bool chance(std::uint32_t oneIn) { return pick32(oneIn) == 0; }

  void fail(const std::string& what) {
    if (failure_.empty()) failure_ = "step " + std::to_string(step_) + " (" + op_ + "): " + what;
  }
  void expect(bool ok, const char* what) {
    if (!ok) fail(what);
  }

  std::uint32_t randomSize() {
    if (chance(16)) return 0;
    if (chance(16)) return 8193 + pick32(12000);
    return 1 + pick32(1u << (1 + pick32(13)));  // log-uniform over 1..8192
  }

  Bytes randomBytes(std::size_t n) {
    Bytes v(n);
    for (auto& b : v) b = static_cast<unsigned char>(rng_());
    return v;
  }

  ModelHandle& at(Handle h) { return *model_.find(h); }
  ModelHandle& randomHandle() { return model_.handleAt(pick(model_.handleCount())); }

  // ---- holding a handle for the thread's own reads and writes of its bytes

  // Once a lock call has returned, *h is the block or null: brings the
  // model up to date with a purge that took the block while the handle was
  // unlocked, which only a purgeable handle may lose.
  void absorbPurge(ModelHandle& m, bool unlockedBefore) {
    if (*m.h != nullptr || m.bytes.empty()) return;
    if (!unlockedBefore || !m.purgeable) {
      fail("a block was lost without a purge that may take it");
      return;
    }
    m.bytes.clear();
    ++purgesSeen_;
  }

  // Locks h for a look at or a change of its bytes, unless the thread holds
  // it locked already. Returns whether it locked it now.
  bool hold(ModelHandle& m) {
    const bool now = !m.locked;
    if (now) HmHLock(m.h);
    m.locked = true;
    absorbPurge(m, now);
    return now;
  }

  void release(ModelHandle& m, bool lockedNow) {
    if (!lockedNow) return;
    HmHUnlock(m.h);
    m.locked = false;
  }

  // Compares the handle with its model, holding it.
  void verify(Handle h) {
    ModelHandle& m = at(h);
    const bool now = hold(m);
    if (failure_.empty()) {
      const reference::Mismatch wrong = reference::Model::compare(m);
      if (!wrong.empty()) fail(wrong);
      if (HmIsValidHandle(h) != 1) fail("HmIsValidHandle refused a live handle");
    }
    release(m, now);
  }

  // A purgeable handle is held around every call that uses what it holds,
  // since a purge just before the call would change what the call does;
  // others are held half the time, and the library's calls must do what
  // they do to an unlocked handle's bytes safely while blocks move.
  bool holdFor(ModelHandle& m) {
    if (m.purgeable || chance(2)) return hold(m);
    return false;
  }

  // ---- the operations

  // The operations, each as often as it appears; all but the first pick a
  // handle of the thread's.
  struct Op {
    const char* name;
    void (Worker::*run)();
  };

  void operate() {
    static constexpr Op kOps[] = {
        {"new handle", &Worker::create},
        {"new handle", &Worker::create},
        {"HmPtrToHand", &Worker::ptrToHand},
        {"HmHandToHand", &Worker::handToHand},
        {"resize", &Worker::resize},
        {"resize", &Worker::resize},
        {"HmEmptyHandle", &Worker::empty},
        {"dispose", &Worker::dispose},
        {"lock or unlock", &Worker::toggleLock},
        {"purgeable or not", &Worker::togglePurgeable},
        {"resource or not", &Worker::toggleResource},
        {"queries", &Worker::query},
        {"HmPtrAndHand", &Worker::ptrAndHand},
        {"HmPtrAndHand", &Worker::ptrAndHand},
        {"HmHandAndHand", &Worker::handAndHand},
        {"InsertHandItem", &Worker::insertItem},
        {"DeleteHandItem", &Worker::deleteItem},
        {"PackHandle or UnpackHandle", &Worker::packOrUnpack},
        {"PackHandle or UnpackHandle", &Worker::packOrUnpack},
        {"HmBlockMove and FillMem", &Worker::moveAndFill},
        {"let go", &Worker::letGoOf},
    };
    const Op& op = model_.handleCount() == 0 ? kOps[0] : kOps[pick(std::size(kOps))];
    op_ = op.name;
    (this->*op.run)();
  }

  // What a new handle holds: zeroes, bytes nobody promised, or a copy.
  enum class Made : std::uint8_t { kZeroed, kUnfilled, kCopied };

  // A new handle, checked; one that is not a copy gets fresh bytes.
  void adopt(Handle h, Bytes bytes, Made made) {
    if (h == nullptr) {
      fail("a handle could not be made");
      return;
    }
    const auto n = static_cast<std::uint32_t>(bytes.size());
    ModelHandle& m = model_.add(h, std::move(bytes));
    const bool now = hold(m);
    if (made == Made::kZeroed) {
      const reference::Mismatch wrong = reference::Model::zeroFilled(h, n, true);
      if (!wrong.empty()) fail("a new handle is " + wrong);
    }
    if (made != Made::kCopied) model_.stamp(m, 0);
    release(m, now);
    verify(h);
  }

  void create() {
    const std::uint32_t size = randomSize();
    const bool clear = chance(3);
    Handle h = clear ? HmNewHandleClear(size) : HmNewHandle(size);
    expect(HmMemError() == 0, "a new handle left an error");
    // Heap-zone blocks are zero-filled whether asked or not.
    const bool zeroed = clear || size <= store::kInHeapLimit;
    adopt(h, Bytes(size), zeroed ? Made::kZeroed : Made::kUnfilled);
  }

  void ptrToHand() {
    const Bytes src = randomBytes(randomSize());
    Handle out = nullptr;
    expect(HmPtrToHand(src.data(), &out, static_cast<std::uint32_t>(src.size())) == 0,
           "HmPtrToHand failed");
    adopt(out, src, Made::kCopied);
  }

  void handToHand() {
    ModelHandle& source = randomHandle();
    const Handle h = source.h;
    const bool now = holdFor(source);
    const Bytes expected = source.logical();
    Handle copy = h;
    expect(HmHandToHand(&copy) == 0, "HmHandToHand failed");
    release(at(h), now);
    adopt(copy == h ? nullptr : copy, expected, Made::kCopied);
    verify(h);
  }

  void resize() {
    ModelHandle& target = randomHandle();
    const Handle h = target.h;
    const std::uint32_t size = chance(4) ? 0 : randomSize();
    const bool now = holdFor(target);
    const std::int32_t result = chance(2) ? HmSetHandleSize(h, size) : HmReallocateHandle(h, size);
    expect(result == 0 && HmMemError() == 0, "a resize failed");
    ModelHandle& m = at(h);
    // The bytes a growth gains are the thread's to write, holding it; a
    // handle not held now is not purgeable, so nothing can be lost meanwhile.
    const bool lockNow = !m.locked;
    if (lockNow) HmHLock(h);
    model_.resized(m, size);
    if (lockNow) HmHUnlock(h);
    release(m, now);
    verify(h);
  }

  // A purgeable handle is held first, so that the model knows whether it
  // still had a block to lose with its flags.
  void empty() {
    ModelHandle& m = randomHandle();
    if (m.purgeable) hold(m);
    HmEmptyHandle(m.h);
    expect(HmMemError() == 0, "HmEmptyHandle left an error");
    reference::Model::emptied(m);
    verify(m.h);
  }

  void dispose() {
    const Handle h = randomHandle().h;
    verify(h);
    if (chance(2)) {
      HmDisposeHandle(h);
      expect(HmMemError() == 0, "HmDisposeHandle left an error");
    } else {
      expect(NilHandle(h) == nullptr, "NilHandle returned a handle");
    }
    model_.remove(h);
  }

  void toggleLock() {
    ModelHandle& m = randomHandle();
    const Handle h = m.h;
    if (!m.locked) {
      switch (pick(4)) {
        case 0:
          HmHLock(h);
          break;
        case 1:
          expect(LockHandleHigh(h), "LockHandleHigh returned false");
          break;
        case 2:
          HmHLockHi(h);
          break;
        default:
          HmHSetState(h, 0x80);
          break;
      }
      m.locked = true;
      absorbPurge(m, true);
    } else if (chance(2)) {
      HmHUnlock(h);
      m.locked = false;
    } else {
      HmHSetState(h, 0);
      m.locked = false;
    }
    verify(h);
  }

  // Purgeable and resource never meet in a handle the thread keeps.
  void togglePurgeable() {
    ModelHandle& m = randomHandle();
    if (m.resource) return;
    const Handle h = m.h;
    const bool now = hold(m);
    if (m.purgeable) {
      HmHNoPurge(h);
    } else {
      HmHPurge(h);
    }
    m.purgeable = !m.purgeable;
    release(m, now);
    verify(h);
  }

  void toggleResource() {
    ModelHandle& m = randomHandle();
    if (m.purgeable) return;
    m.resource = !m.resource;
    expect(SetResHandle(m.h, m.resource ? 1 : 0) == 1, "SetResHandle refused a live handle");
    verify(m.h);
  }

  void query() {
    ModelHandle& m = randomHandle();
    const Handle h = m.h;
    const bool now = m.purgeable ? hold(m) : false;
    expect(HmGetHandleSize(h) == m.reported(), "HmGetHandleSize differs");
    expect(HmHGetState(h) == (m.locked ? 1 : 0), "HmHGetState differs");
    expect(IsHandleLocked(h) == (m.locked ? 1 : 0), "IsHandleLocked differs");
    expect(IsPurgeableHandle(h) == (m.purgeable && !m.locked ? 1 : 0), "IsPurgeableHandle differs");
    release(at(h), now);
  }

  // A source inside the handle's stored bytes (a resource handle's hidden
  // tail included), or bytes of the thread's own.
  struct Source {
    Bytes bytes;
    const void* at;
  };
  Source sourceFor(ModelHandle& m, std::uint32_t n, bool inside) {
    if (inside && m.stored() >= n && n != 0) {
      const std::uint32_t off = pick32(m.stored() - n + 1);
      Bytes bytes(m.bytes.begin() + off, m.bytes.begin() + off + n);
      return Source{std::move(bytes), *m.h + off};
    }
    Source s{randomBytes(n), nullptr};
    s.at = s.bytes.empty() ? static_cast<const void*>(&s) : s.bytes.data();
    return s;
  }

  void ptrAndHand() {
    ModelHandle& target = randomHandle();
    const Handle h = target.h;
    const bool inside = chance(3);
    const bool now = inside ? hold(target) : holdFor(target);
    ModelHandle& m = at(h);
    const auto n = static_cast<std::uint32_t>(pick(chance(8) ? 3000 : 40));
    const Source src = sourceFor(m, n, inside);
    const std::uint32_t old = m.reported();
    expect(HmPtrAndHand(src.at, h, n) == 0, "HmPtrAndHand failed");
    reference::append(m.bytes, old, src.bytes);
    release(m, now);
    verify(h);
  }

  // Now and then a handle onto itself.
  void handAndHand() {
    const Handle a = randomHandle().h;
    const Handle b = chance(4) ? a : randomHandle().h;
    const bool nowA = holdFor(at(a));
    const bool nowB = a != b && holdFor(at(b));
    const Bytes fromA = at(a).logical();
    const bool sourceEmpty = at(a).bytes.empty();
    const std::uint32_t lenB = at(b).reported();
    const std::int16_t result = HmHandAndHand(a, b);
    if (sourceEmpty) {
      expect(result == kMemErrNilHandle, "HmHandAndHand took an empty source");
    } else {
      expect(result == 0, "HmHandAndHand failed");
      reference::append(at(b).bytes, lenB, fromA);
    }
    release(at(b), nowB);
    release(at(a), nowA);
    verify(a);
    verify(b);
  }

  void insertItem() {
    ModelHandle& target = randomHandle();
    const Handle h = target.h;
    const bool inside = chance(3);
    const bool now = inside ? hold(target) : holdFor(target);
    ModelHandle& m = at(h);
    const auto item = static_cast<std::int16_t>(1 + pick(chance(8) ? 2000 : 16));
    const std::uint32_t count = m.reported() / static_cast<std::uint32_t>(item);
    const auto index = static_cast<std::int32_t>(pick(count + 3)) - 1;
    const Source src = sourceFor(m, static_cast<std::uint32_t>(item), inside);
    InsertHandItem(index, h, item, src.at);
    expect(HmMemError() == 0, "InsertHandItem failed");
    reference::insertItem(m.bytes, count, index, src.bytes);
    release(m, now);
    verify(h);
  }

  void deleteItem() {
    ModelHandle& target = randomHandle();
    const Handle h = target.h;
    const bool now = holdFor(target);
    ModelHandle& m = at(h);
    const auto item = static_cast<std::int16_t>(1 + pick(chance(8) ? 2000 : 16));
    const std::uint32_t count = m.reported() / static_cast<std::uint32_t>(item);
    const auto index = static_cast<std::int32_t>(pick(count + 2));
    DeleteHandItem(index, h, item);
    if (count != 0) {
      expect(HmMemError() == 0, "DeleteHandItem failed");
      reference::deleteItem(m.bytes, count, index, static_cast<std::size_t>(item));
    }
    release(m, now);
    verify(h);
  }

  void packOrUnpack() {
    ModelHandle& target = randomHandle();
    const Handle h = target.h;
    const bool now = holdFor(target);
    ModelHandle& m = at(h);
    const std::uint32_t size = m.reported();
    const auto offset = static_cast<std::int16_t>(pick(std::min<std::uint32_t>(size, 30000) + 4));
    const auto n = static_cast<std::int16_t>(pick(64));
    const bool fits = static_cast<std::uint32_t>(offset) + static_cast<std::uint32_t>(n) <= size;
    std::int16_t off = offset;
    if (chance(2)) {
      const Bytes src = randomBytes(static_cast<std::size_t>(n));
      PackHandle(h, &off, n, src.data());
      if (fits) std::copy(src.begin(), src.end(), m.bytes.begin() + offset);
    } else {
      Bytes dst(static_cast<std::size_t>(n), 0xA5);
      UnpackHandle(h, &off, n, dst.data());
      if (fits && !std::equal(dst.begin(), dst.end(), m.bytes.begin() + offset)) {
        fail("UnpackHandle read other bytes");
      }
    }
    expect(off == (fits ? static_cast<std::int16_t>(offset + n) : offset), "the offset differs");
    release(m, now);
    verify(h);
  }

  // The plain block utilities, on bytes the thread holds.
  void moveAndFill() {
    ModelHandle& m = randomHandle();
    const Handle h = m.h;
    const bool now = hold(m);
    const std::uint32_t n = m.stored();
    if (n != 0) {
      const std::uint32_t from = pick32(n);
      const std::uint32_t to = pick32(n);
      const std::uint32_t len = pick32(n - std::max(from, to) + 1);
      HmBlockMove(*h + from, *h + to, len);
      if (len != 0) std::memmove(m.bytes.data() + to, m.bytes.data() + from, len);
      const auto value = static_cast<std::uint8_t>(rng_());
      FillMem(*h + to, len, value);
      std::fill_n(m.bytes.begin() + to, len, value);
    }
    release(m, now);
    verify(h);
  }

  // A purgeable resource handle with data is let go: the next purge that
  // meets it releases its record.
  void letGoOf() {
    ModelHandle& m = randomHandle();
    if (m.locked) return;
    const Handle h = m.h;
    const bool now = hold(m);
    if (m.bytes.empty()) {
      release(m, now);
      return;
    }
    SetResHandle(h, 1);
    HmHPurge(h);
    HmHUnlock(h);
    model_.remove(h);
    ++letGo_;
  }
};

// The other thread: compactions after bursts that leave zones sparse, both
// purges, and the scramble mode switched on and off.
struct Mover {
  std::uint64_t compactions = 0;
  std::uint64_t given = 0;
  std::uint64_t terminations = 0;
  std::uint64_t switches = 0;

  void run(const std::atomic<bool>& stop, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<Handle> kept;
    while (!stop.load(std::memory_order_relaxed)) {
      switch (rng() % 6) {
        case 0:
        case 1:
          given += HmCompactMem(0);
          ++compactions;
          break;
        case 2:
          MemoryTerminate();
          ++terminations;
          break;
        case 3:
          HmPurgeSpace();
          break;
        case 4:
          HmSetDebugMode(HmGetDebugMode() ^ kHmDebugScramble);
          ++switches;
          break;
        default:
          // Many handles made and most disposed of: sparse zones, and a
          // few purgeable blocks for the purges, disposed of now and then.
          if (kept.size() >= 300) {
            for (Handle h : kept) HmDisposeHandle(h);
            kept.clear();
          }
          for (int i = 0; i < 120; ++i) {
            Handle h = HmNewHandle(static_cast<std::uint32_t>(200 + rng() % 4000));
            if (h == nullptr) continue;
            if (i % 10 == 0 && kept.size() < 300) {
              HmHPurge(h);
              kept.push_back(h);
            } else {
              HmDisposeHandle(h);
            }
          }
          break;
      }
      std::this_thread::yield();
    }
    HmSetDebugMode(0);
    for (Handle h : kept) HmDisposeHandle(h);
  }
};

TEST_F(StoreTest, ThreadsMatchTheirModelsWhileAnotherCompactsAndPurges) {
  const std::uint64_t seed = envOr("HMEM_SEED", 20261225);
  const auto threads = static_cast<unsigned>(envOr("HMEM_THREADS", 4));
  const std::uint64_t ops = envOr("HMEM_CONCURRENT_OPS", 20000);
  std::cout << "concurrent model test: seed " << seed << ", " << threads << " threads x " << ops
            << " operations\n";
  RecordProperty("seed", std::to_string(seed));

  std::atomic<bool> stop{false};
  Mover mover;
  std::thread moving([&] { mover.run(stop, seed ^ 0x5A5A); });
  std::vector<Worker> workers;
  workers.reserve(threads);
  for (unsigned t = 0; t < threads; ++t) workers.emplace_back(seed + 1 + t);
  std::vector<std::thread> running;
  running.reserve(threads);
  for (Worker& w : workers) running.emplace_back([&w, ops] { w.run(ops); });
  for (std::thread& t : running) t.join();
  stop = true;
  moving.join();

  std::uint64_t purges = 0;
  std::uint64_t letGo = 0;
  for (unsigned t = 0; t < threads; ++t) {
    EXPECT_EQ(workers[t].failure(), "") << "thread " << t << ", seed " << seed + 1 + t;
    purges += workers[t].purgesSeen();
    letGo += workers[t].letGo();
  }
  std::cout << mover.compactions << " compactions gave back " << mover.given << " bytes; "
            << mover.terminations << " terminations; scramble switched " << mover.switches
            << " times; " << purges << " purges met; " << letGo << " handles let go\n";
  // What was let go is released by the last purge; then nothing is live.
  MemoryTerminate();
  std::string problems;
  const std::int32_t found =
      HmCheckHeap([](const char* line,
                     void* out) { *static_cast<std::string*>(out) += std::string(line) + '\n'; },
                  &problems);
  EXPECT_EQ(found, 0) << problems;
  EXPECT_EQ(stats().recordsInUse, 0u);
  EXPECT_GT(mover.compactions, 0u);
}

}  // namespace
}  // namespace hmem::testing
