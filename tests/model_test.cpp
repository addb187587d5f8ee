// A randomized sequence of handle operations, checked against a simple
// reference model of every handle's bytes and flags, with the store's
// invariant checker run after every step. Injected platform failures make
// purges happen, so the model must allow exactly the purges the rules allow:
// only purgeable, unlocked handles, only during an allocating operation, and
// never the handle being resized.
//
// HMEM_SEED and HMEM_MODEL_STEPS override the seed and the length.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "support/reference.h"
#include "support/store_fixture.h"

namespace hmem::testing {
namespace {

struct ModelHandle {
  std::vector<unsigned char> bytes;  // stored contents; size() is the stored size
  bool locked = false;
  bool purgeable = false;
  bool resource = false;
};

std::uint64_t envOr(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::strtoull(v, nullptr, 0) : fallback;
}

class ModelTest : public StoreTest {
 protected:
  std::mt19937_64 rng;
  std::map<Handle, ModelHandle> model;
  std::uint32_t nextTag = 1;
  Handle resizing = nullptr;  // exempt from purges during its own resize
  Handle alsoKept = nullptr;  // the source of an append or a copy, exempt too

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

  Handle randomHandle() {
    auto it = model.begin();
    std::advance(it, pick(static_cast<std::uint32_t>(model.size())));
    return it->first;
  }

  // Writes a fresh tag pattern over [from, size) of both the block and the
  // model, so a block that overlaps another shows up as a mismatch.
  void stamp(Handle h, std::size_t from) {
    ModelHandle& m = model[h];
    const std::uint32_t tag = nextTag++;
    for (std::size_t i = from; i < m.bytes.size(); ++i) {
      m.bytes[i] = static_cast<unsigned char>(std::size_t{tag} * 7 + i * 13);
    }
    if (m.bytes.size() > from) std::memcpy(*h + from, m.bytes.data() + from, m.bytes.size() - from);
  }

  // Reconciles the model with purges the last operation made, failing on any
  // the rules forbid.
  void absorbPurges(bool allocating) {
    for (auto it = model.begin(); it != model.end();) {
      Handle h = it->first;
      ModelHandle& m = it->second;
      if (h == resizing || h == alsoKept) {
        // Its own resize never purges it; the caller checks the rest.
        ASSERT_FALSE(isFree(h)) << "the resized handle was released";
        ++it;
        continue;
      }
      const bool purgeable = m.purgeable && !m.locked && !m.bytes.empty();
      if (isFree(h)) {
        ASSERT_TRUE(allocating && purgeable && m.resource)
            << "record released without cause: allocating " << allocating << " locked " << m.locked
            << " purgeable " << m.purgeable << " resource " << m.resource << " bytes "
            << m.bytes.size() << " resizing " << (h == resizing);
        it = model.erase(it);
        continue;
      }
      if (*h == nullptr && !m.bytes.empty()) {
        ASSERT_TRUE(allocating && purgeable) << "block purged without cause";
        m.bytes.clear();
      }
      ++it;
    }
  }

  void verify(Handle h) {
    const ModelHandle& m = model.at(h);
    const auto stored = static_cast<std::uint32_t>(m.bytes.size());
    ASSERT_EQ(rec(h)->size, stored);
    const std::uint32_t reported =
        m.resource && stored != 0 ? (stored >= 10 ? stored - 10 : 0) : stored;
    ASSERT_EQ(HmGetHandleSize(h), reported);
    ASSERT_EQ(*h == nullptr, stored == 0);
    if (stored != 0) {
      ASSERT_EQ(std::memcmp(*h, m.bytes.data(), stored), 0) << "contents differ";
    }
    ASSERT_EQ(HmHGetState(h), m.locked ? 1 : 0);
    ASSERT_EQ(IsPurgeableHandle(h), m.purgeable && !m.locked ? 1 : 0);
    ASSERT_EQ((rec(h)->flags & store::kResource) != 0, m.resource);
  }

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
    ASSERT_EQ(model.count(h), 0u);
    ModelHandle& m = model[h];
    m.bytes.assign(size, 0);
    if (size != 0 && (size <= 8192 || clear)) {
      for (std::uint32_t i = 0; i < size; ++i) ASSERT_EQ((*h)[i], 0) << "not zero-filled";
    }
    stamp(h, 0);
  }

  // A new handle may reuse the record of a resource handle its own
  // allocation purged; that record leaves the model first.
  void absorbPurgesUnless(Handle created) {
    if (created != nullptr && model.contains(created)) {
      const ModelHandle& m = model[created];
      ASSERT_TRUE(m.purgeable && !m.locked && m.resource && !m.bytes.empty())
          << "a live record was handed out again";
      model.erase(created);
    }
    absorbPurges(true);
  }

  void resize(Handle h) {
    const std::uint32_t size = pick(3) == 0 ? 0 : randomSize();
    const std::size_t old = model[h].bytes.size();
    const Ptr before = *h;
    resizing = h;
    const std::int32_t result =
        pick(2) == 0 ? HmSetHandleSize(h, size) : HmReallocateHandle(h, size);
    absorbPurges(true);
    resizing = nullptr;
    if (result != 0) {
      ASSERT_EQ(result, 1);
      ASSERT_EQ(lastError(), kMemErrNoRoom);
      ASSERT_GT(faults::faultsFired(), 0u);
      ASSERT_EQ(*h, before) << "a failed resize moved the block";
      return;
    }
    ASSERT_EQ(lastError(), 0);
    model[h].bytes.resize(size);
    stamp(h, old < size ? old : size);
  }

  static std::uint32_t reported(const ModelHandle& m) {
    const auto stored = static_cast<std::uint32_t>(m.bytes.size());
    if (!m.resource || stored == 0) return stored;
    return stored >= 10 ? stored - 10 : 0;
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
    resizing = h;
    alsoKept = other;
    op();
    absorbPurges(true);
    resizing = alsoKept = nullptr;
  }

  void handToHand(Handle h) {
    const std::vector<unsigned char> expected(model[h].bytes.begin(),
                                              model[h].bytes.begin() + reported(model[h]));
    Handle var = h;
    std::int16_t result = 0;
    keeping(h, nullptr, [&] { result = HmHandToHand(&var); });
    if (result != 0) {
      ASSERT_EQ(result, kMemErrNoRoom);
      ASSERT_EQ(var, h);
      return;
    }
    absorbPurgesUnless(var);
    model[var].bytes = expected;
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
    model[out].bytes = src;
  }

  void ptrAndHand(Handle h) {
    ModelHandle& m = model[h];
    const std::vector<unsigned char> src = randomBytes(pick(3000));
    const std::uint32_t old = reported(m);
    std::int16_t result = 0;
    keeping(h, nullptr,
            [&] { result = HmPtrAndHand(src.data(), h, static_cast<std::uint32_t>(src.size())); });
    if (result != 0) {
      ASSERT_EQ(result, kMemErrNoRoom);
      return;
    }
    reference::append(m.bytes, old, src);
  }

  void handAndHand(Handle a, Handle b) {
    const bool sourceEmpty = model[a].bytes.empty();
    const std::vector<unsigned char> fromA(model[a].bytes.begin(),
                                           model[a].bytes.begin() + reported(model[a]));
    const std::uint32_t lenB = reported(model[b]);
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
    reference::append(model[b].bytes, lenB, fromA);
  }

  void insertItem(Handle h) {
    ModelHandle& m = model[h];
    const auto item = static_cast<std::int16_t>(1 + pick(pick(8) == 0 ? 2000 : 16));
    const std::uint32_t count = reported(m) / static_cast<std::uint32_t>(item);
    const std::int32_t index = static_cast<std::int32_t>(pick(count + 3)) - 1;
    const std::vector<unsigned char> src = randomBytes(static_cast<std::uint32_t>(item));
    handles::setLastError(0);
    keeping(h, nullptr, [&] { InsertHandItem(index, h, item, src.data()); });
    if (lastError() != 0) {
      ASSERT_EQ(lastError(), kMemErrNoRoom);
      return;
    }
    reference::insertItem(m.bytes, count, index, src);
  }

  void deleteItem(Handle h) {
    ModelHandle& m = model[h];
    const auto item = static_cast<std::int16_t>(1 + pick(pick(8) == 0 ? 2000 : 16));
    const std::uint32_t count = reported(m) / static_cast<std::uint32_t>(item);
    const auto index = static_cast<std::int32_t>(pick(count + 2));
    handles::setLastError(0);
    keeping(h, nullptr, [&] { DeleteHandItem(index, h, item); });
    if (count == 0 || lastError() != 0) return;  // nothing changes
    reference::deleteItem(m.bytes, count, index, static_cast<std::size_t>(item));
  }

  void packOrUnpack(Handle h) {
    ModelHandle& m = model[h];
    const std::uint32_t size = reported(m);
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

  void step() {
    maybeInjectPressure();
    const std::uint32_t op = model.empty() ? 0 : pick(24);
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
      if (model.contains(h)) verify(h);
      return;
    }
    if (op <= 3) {
      newHandle();
      faults::reset();
      return;
    }
    Handle h = randomHandle();
    ModelHandle& m = model[h];
    switch (op) {
      case 4:
      case 5:
      case 6:
        resize(h);
        break;
      case 7:
        HmEmptyHandle(h);
        ASSERT_EQ(lastError(), 0);
        // An already-empty handle only loses its lock.
        if (!m.bytes.empty()) m.purgeable = m.resource = false;
        m.locked = false;
        m.bytes.clear();
        absorbPurges(false);
        break;
      case 8:
      case 9:
        HmDisposeHandle(h);
        ASSERT_EQ(lastError(), 0);
        ASSERT_TRUE(isFree(h));
        model.erase(h);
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
    if (model.contains(h)) verify(h);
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
      for (const auto& entry : model) ASSERT_NO_FATAL_FAILURE(verify(entry.first));
    } else if (!model.empty()) {
      for (int k = 0; k < 4; ++k) ASSERT_NO_FATAL_FAILURE(verify(randomHandle()));
    }
    // Keep the population around a few hundred handles.
    if (model.size() > 400) {
      for (int k = 0; k < 100; ++k) {
        Handle h = randomHandle();
        HmDisposeHandle(h);
        model.erase(h);
      }
    }
  }
  for (const auto& entry : model) HmDisposeHandle(entry.first);
  model.clear();
  // Zones that a purge left without blocks may remain; none holds a block.
  for (store::Zone* z = store::zoneListHead(); z != nullptr; z = z->next) {
    EXPECT_EQ(z->blockCount, 0u);
  }
  EXPECT_EQ(store::globalZone()->blockCount, 0u);
}

}  // namespace
}  // namespace hmem::testing
