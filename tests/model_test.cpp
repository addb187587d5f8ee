// A randomized sequence of handle operations, compactions among them,
// checked against the reference model of every handle's bytes and flags,
// with the store's invariant checker run after every step. Injected platform failures make purges
// happen, so the model must allow exactly the purges hmem promises: only
// purgeable, unlocked handles, only during an allocating operation, and never
// the handle being resized.
//
// HMEM_SEED and HMEM_MODEL_STEPS override the seed and the length.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

#include "support/reference.h"
#include "support/store_fixture.h"

namespace hmem::testing {
namespace {

using reference::ModelHandle;

std::uint64_t envOr(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::strtoull(v, nullptr, 0) : fallback;
}

class ModelTest : public StoreTest {
 protected:
  std::mt19937_64 rng;
  reference::Model model;

  std::uint32_t pick(std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); }

  std::uint32_t randomSize() {
    switch (pick(20)) {
      case 0:
        return 0;
      case 1:
        return 8193 + pick(12000);
      case 2:
        return 8192;
      default: {
        // Log-uniform over 1..8192.
        const std::uint32_t bits = 1 + pick(13);
        return 1 + pick(1u << bits);
      }
    }
  }

  // The k-th handle in address order, so a seed's sequence of steps does
  // not depend on the order the model keeps its handles in.
  Handle randomHandle() {
    std::vector<Handle> all;
    all.reserve(model.handleCount());
    for (const ModelHandle& m : model.handles()) all.push_back(m.h);
    const auto k = static_cast<std::ptrdiff_t>(pick(static_cast<std::uint32_t>(all.size())));
    std::nth_element(all.begin(), all.begin() + k, all.end(), std::less<>());
    return all[static_cast<std::size_t>(k)];
  }

  ModelHandle& modelOf(Handle h) { return *model.find(h); }

  // Reconciles the model with purges the last operation made, failing on any
  // that hmem does not allow.
  void absorbPurges(bool allocating) { ASSERT_EQ(model.absorbPurges(allocating), ""); }

  void verify(Handle h) { ASSERT_EQ(model.compare(h), ""); }

  void maybeInjectPressure() {
    if (pick(8) != 0) return;
    static constexpr faults::Site kSites[] = {
        faults::Site::kHeapAlloc,     faults::Site::kHeapReAlloc, faults::Site::kGlobalAlloc,
        faults::Site::kGlobalReAlloc, faults::Site::kHeapCreate,  faults::Site::kPoolBlock};
    faults::failNext(kSites[pick(6)], 1 + pick(3));
  }

  void newHandle() {
    const std::uint32_t size = randomSize();
    const bool clear = pick(4) == 0;
    Handle h = clear ? HmNewHandleClear(size) : HmNewHandle(size);
    absorbPurgesUnless(h);
    if (h == nullptr) {
      ASSERT_EQ(lastError(), kMemErrNoRoom);
      ASSERT_TRUE(faults::faultsFired() > 0) << "allocation failed with no fault injected";
      return;
    }
    ASSERT_EQ(lastError(), 0);
    ASSERT_EQ(model.find(h), nullptr);
    ASSERT_EQ(reference::Model::zeroFilled(h, size, clear), "");
    model.stamp(model.add(h, reference::Bytes(size)), 0);
  }

  // A new handle may reuse the record of a resource handle its own
  // allocation purged; that record leaves the model.
  void absorbPurgesUnless(Handle created) { ASSERT_EQ(model.absorbPurges(true, created), ""); }

  void resize(Handle h) {
    const std::uint32_t size = pick(3) == 0 ? 0 : randomSize();
    const Ptr before = *h;
    model.keep(h);
    const std::int32_t result =
        pick(2) == 0 ? HmSetHandleSize(h, size) : HmReallocateHandle(h, size);
    absorbPurges(true);
    model.keep();
    if (result != 0) {
      ASSERT_EQ(result, 1);
      ASSERT_EQ(lastError(), kMemErrNoRoom);
      ASSERT_GT(faults::faultsFired(), 0u);
      ASSERT_EQ(*h, before) << "a failed resize moved the block";
      return;
    }
    ASSERT_EQ(lastError(), 0);
    model.resized(modelOf(h), size);
  }

  // Never with a null data(): the operations refuse a null source.
  std::vector<unsigned char> randomBytes(std::uint32_t n) {
    std::vector<unsigned char> v(n == 0 ? 1 : n);
    for (auto& b : v) b = static_cast<unsigned char>(rng());
    v.resize(n);
    return v;
  }

  // Runs `op` with h (and `other`) kept from purges, then reconciles.
  template <typename Op>
  void keeping(Handle h, Handle other, Op op) {
    model.keep(h, other);
    op();
    absorbPurges(true);
    model.keep();
  }

  void handToHand(Handle h) {
    const std::vector<unsigned char> expected = modelOf(h).logical();
    Handle var = h;
    std::int16_t result = 0;
    keeping(h, nullptr, [&] { result = HmHandToHand(&var); });
    if (result != 0) {
      ASSERT_EQ(result, kMemErrNoRoom);
      ASSERT_EQ(var, h);
      return;
    }
    absorbPurgesUnless(var);
    model.add(var, expected);
  }

  void ptrToHand() {
    const std::vector<unsigned char> src = randomBytes(randomSize());
    Handle out = nullptr;
    const std::int16_t result =
        HmPtrToHand(src.data(), &out, static_cast<std::uint32_t>(src.size()));
    absorbPurgesUnless(result == 0 ? out : nullptr);
    if (result != 0) {
      ASSERT_EQ(result, kMemErrNoRoom);
      ASSERT_EQ(out, nullptr);
      return;
    }
    model.add(out, src);
  }

  void ptrAndHand(Handle h) {
    const std::vector<unsigned char> src = randomBytes(pick(3000));
    const std::uint32_t old = modelOf(h).reported();
    std::int16_t result = 0;
    keeping(h, nullptr,
            [&] { result = HmPtrAndHand(src.data(), h, static_cast<std::uint32_t>(src.size())); });
    if (result != 0) {
      ASSERT_EQ(result, kMemErrNoRoom);
      return;
    }
    reference::append(modelOf(h).bytes, old, src);
  }

  void handAndHand(Handle a, Handle b) {
    const bool sourceEmpty = modelOf(a).bytes.empty();
    const std::vector<unsigned char> fromA = modelOf(a).logical();
    const std::uint32_t lenB = modelOf(b).reported();
    std::int16_t result = 0;
    keeping(b, a, [&] { result = HmHandAndHand(a, b); });
    if (sourceEmpty) {
      ASSERT_EQ(result, kMemErrNilHandle);
      return;
    }
    if (result != 0) {
      ASSERT_EQ(result, kMemErrNoRoom);
      return;
    }
    reference::append(modelOf(b).bytes, lenB, fromA);
  }

  void insertItem(Handle h) {
    const auto item = static_cast<std::int16_t>(1 + pick(pick(8) == 0 ? 2000 : 16));
    const std::uint32_t count = modelOf(h).reported() / static_cast<std::uint32_t>(item);
    const std::int32_t index = static_cast<std::int32_t>(pick(count + 3)) - 1;
    const std::vector<unsigned char> src = randomBytes(static_cast<std::uint32_t>(item));
    handles::setLastError(0);
    keeping(h, nullptr, [&] { InsertHandItem(index, h, item, src.data()); });
    if (lastError() != 0) {
      ASSERT_EQ(lastError(), kMemErrNoRoom);
      return;
    }
    reference::insertItem(modelOf(h).bytes, count, index, src);
  }

  void deleteItem(Handle h) {
    const auto item = static_cast<std::int16_t>(1 + pick(pick(8) == 0 ? 2000 : 16));
    const std::uint32_t count = modelOf(h).reported() / static_cast<std::uint32_t>(item);
    const auto index = static_cast<std::int32_t>(pick(count + 2));
    handles::setLastError(0);
    keeping(h, nullptr, [&] { DeleteHandItem(index, h, item); });
    if (count == 0 || lastError() != 0) return;  // nothing changes
    reference::deleteItem(modelOf(h).bytes, count, index, static_cast<std::size_t>(item));
  }

  void packOrUnpack(Handle h) {
    ModelHandle& m = modelOf(h);
    const std::uint32_t size = m.reported();
    const auto offset = static_cast<std::int16_t>(pick(std::min<std::uint32_t>(size, 30000) + 8));
    const auto n = static_cast<std::int16_t>(pick(64));
    const bool fits = static_cast<std::uint32_t>(offset) + static_cast<std::uint32_t>(n) <= size;
    std::int16_t off = offset;
    if (pick(2) == 0) {
      const std::vector<unsigned char> src = randomBytes(static_cast<std::uint32_t>(n));
      PackHandle(h, &off, n, src.data());
      if (fits) {
        std::copy(src.begin(), src.end(), m.bytes.begin() + offset);
      }
    } else {
      std::vector<unsigned char> dst(static_cast<std::size_t>(n), 0xA5);
      UnpackHandle(h, &off, n, dst.data());
      if (fits) {
        ASSERT_TRUE(std::equal(dst.begin(), dst.end(), m.bytes.begin() + offset));
      } else {
        ASSERT_TRUE(std::all_of(dst.begin(), dst.end(), [](unsigned char c) { return c == 0xA5; }));
      }
    }
    ASSERT_EQ(off, fits ? static_cast<std::int16_t>(offset + n) : offset);
  }

  // Many handles made and most of them disposed of at once, as a host
  // does, so that zones are left sparse; one in twelve stays in the model.
  void burst() {
    for (int i = 0; i < 480; ++i) {
      const std::uint32_t size = 1000 + pick(5000);
      Handle h = HmNewHandle(size);
      absorbPurgesUnless(h);
      if (h == nullptr) continue;
      if (i % 12 == 0) {
        model.stamp(model.add(h, reference::Bytes(size)), 0);
      } else {
        HmDisposeHandle(h);
      }
    }
  }

  // A compaction, half the time after a burst, now and then with scramble
  // on (every unlocked handle then moves); under injected pressure it may
  // stop early.
  void compact() {
    if (pick(2) == 0) {
      ASSERT_NO_FATAL_FAILURE(burst());
    }
    const bool scramble = pick(4) == 0;
    const reference::Model::BeforeCompaction before = model.beforeCompaction();
    if (scramble) HmSetDebugMode(kHmDebugScramble);
    const std::uint32_t given = HmCompactMem(0);
    HmSetDebugMode(0);
    ASSERT_EQ(model.compacted(before, given, scramble), "");
  }

  void step() {
    maybeInjectPressure();
    const std::uint32_t op = model.handleCount() == 0 ? 0 : pick(25);
    if (op == 24) {
      compact();
      faults::reset();
      return;
    }
    if (op >= 16) {
      Handle h = randomHandle();
      switch (op) {
        case 16:
          handToHand(h);
          break;
        case 17:
          ptrToHand();
          break;
        case 18:
          ptrAndHand(h);
          break;
        case 19:
          handAndHand(randomHandle(), pick(4) == 0 ? h : randomHandle());
          break;
        case 20:
        case 21:
          insertItem(h);
          break;
        case 22:
          deleteItem(h);
          break;
        default:
          packOrUnpack(h);
          break;
      }
      faults::reset();
      if (model.find(h) != nullptr) verify(h);
      return;
    }
    if (op <= 3) {
      newHandle();
      faults::reset();
      return;
    }
    Handle h = randomHandle();
    ModelHandle& m = modelOf(h);
    switch (op) {
      case 4:
      case 5:
      case 6:
        resize(h);
        break;
      case 7:
        HmEmptyHandle(h);
        ASSERT_EQ(lastError(), 0);
        reference::Model::emptied(m);
        absorbPurges(false);
        break;
      case 8:
      case 9:
        HmDisposeHandle(h);
        ASSERT_EQ(lastError(), 0);
        ASSERT_EQ(model.disposed(h), "");
        absorbPurges(false);
        break;
      case 10:
        HmHLock(h);
        m.locked = true;
        break;
      case 11:
        HmHUnlock(h);
        m.locked = false;
        break;
      case 12:
        HmHPurge(h);
        m.purgeable = true;
        break;
      case 13:
        HmHNoPurge(h);
        m.purgeable = false;
        break;
      case 14: {
        const bool on = pick(2) == 0;
        ASSERT_EQ(SetResHandle(h, on ? 1 : 0), 1);
        m.resource = on;
        break;
      }
      default: {
        const auto state = static_cast<std::uint8_t>(pick(3));
        HmHSetState(h, state);
        m.locked = state != 0;
        break;
      }
    }
    faults::reset();
    if (model.find(h) != nullptr) verify(h);
  }
};

TEST_F(ModelTest, RandomSequenceMatchesTheModel) {
  const std::uint64_t seed = envOr("HMEM_SEED", 20261222);
  const std::uint64_t steps = envOr("HMEM_MODEL_STEPS", 20000);
  std::cout << "model test: seed " << seed << ", " << steps << " steps\n";
  RecordProperty("seed", std::to_string(seed));
  rng.seed(seed);
  for (std::uint64_t i = 0; i < steps; ++i) {
    SCOPED_TRACE("seed " + std::to_string(seed) + ", step " + std::to_string(i));
    step();
    if (HasFatalFailure()) return;
    ASSERT_EQ(storeProblems(), "");
    // Everything, every so often; a sample otherwise.
    if (i % 128 == 0) {
      ASSERT_EQ(model.compareAll(), "");
    } else if (model.handleCount() != 0) {
      for (int k = 0; k < 4; ++k) ASSERT_NO_FATAL_FAILURE(verify(randomHandle()));
    }
    // Keep the population around a few hundred handles.
    if (model.handleCount() > 400) {
      for (int k = 0; k < 100; ++k) {
        Handle h = randomHandle();
        HmDisposeHandle(h);
        model.remove(h);
      }
    }
  }
  for (const ModelHandle& m : model.handles()) HmDisposeHandle(m.h);
  model.clear();
  // Zones that a purge left without blocks may remain; none holds a block.
  for (store::Zone* z = store::zoneListHead(); z != nullptr; z = z->next) {
    EXPECT_EQ(z->blockCount, 0u);
  }
  EXPECT_EQ(store::globalZone()->blockCount, 0u);
}

}  // namespace
}  // namespace hmem::testing
